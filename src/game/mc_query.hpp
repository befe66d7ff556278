// The GS4 query exchange with a Java Edition server: the handshake and the
// full stat over UDP, directly or through a proxy's UDP relay.
#pragma once

#include "game/gs4_query.hpp"
#include "game/query_settings.hpp"
#include "platform/context.hpp"
#include "records/query_result.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>

#include <chrono>
#include <cstdint>
#include <optional>

namespace strovik {

class ProxyPool;

// The whole exchange, both round trips, ends within this or at ctx's deadline.
inline constexpr auto kGs4QueryTimeout = std::chrono::milliseconds(1500);

// A query's full stat, or why there is none (the error unmasked).
struct Gs4Outcome {
    std::optional<Gs4Stat> stat;
    std::optional<Error> err;
};

// Writes into `out`, which must stay alive (and untouched) until the
// awaitable completes. A target in settings.targetDeny fails with
// kTargetNotAllowed before anything is sent and before a proxy is picked.
boost::asio::awaitable<void> queryGs4Into(Gs4Outcome& out, const Context& ctx, const QuerySettings& settings,
                                          ProxyPool* proxies, boost::asio::ip::address ip, std::int64_t port);

// Adds a full stat to the status record of the same server: its players,
// map and game type, and its plugins (and software) where the status reply
// named none.
void applyGs4Stat(QueryResult& r, const Gs4Stat& stat);

}  // namespace strovik
