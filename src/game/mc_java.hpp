// The Java Edition status client: handshake and status request over TCP,
// one response packet, its JSON status document turned into a QueryResult.
#pragma once

#include "platform/context.hpp"
#include "game/query_settings.hpp"
#include "records/query_result.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace strovik {

class ProxyPool;

// proxies is used only when settings.useProxy. The record is made in `out`
// when the query ends (a query that waits holds none), and `out` must stay
// alive (and untouched) until the awaitable completes; the status run uses
// this form. A failed query leaves its error unmasked in out->err; the
// favicon the server sent is handed back in out->favicon.
boost::asio::awaitable<void> queryJavaStatusInto(std::unique_ptr<QueryOutcome>& out, const Context& ctx,
                                                 const QuerySettings& settings, ProxyPool* proxies,
                                                 std::string_view host, std::optional<boost::asio::ip::address> ip,
                                                 std::int64_t port);

boost::asio::awaitable<QueryOutcome> queryJavaStatus(const Context& ctx, const QuerySettings& settings,
                                                     ProxyPool* proxies, std::string_view host,
                                                     std::optional<boost::asio::ip::address> ip, std::int64_t port);

}  // namespace strovik
