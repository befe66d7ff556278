// The Java Edition status client: handshake and status request over TCP,
// one response packet, its JSON status document turned into a QueryResult.
#pragma once

#include "platform/context.hpp"
#include "service/config.hpp"
#include "service/types.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace strovik {

class IconStore;
class ProxyPool;

// icons may be null (no icon storing); proxies is used only when cfg.useProxy.
// The record goes to `out`, which must stay alive (and untouched) until the
// awaitable completes; the status run uses this form.
boost::asio::awaitable<void> queryJavaStatusInto(QueryOutcome& out, const Context& ctx, const Config& cfg,
                                                 IconStore* icons, ProxyPool* proxies, std::string_view serverUuid,
                                                 std::string_view host, std::optional<boost::asio::ip::address> ip,
                                                 std::int64_t port);

boost::asio::awaitable<QueryOutcome> queryJavaStatus(const Context& ctx, const Config& cfg, IconStore* icons,
                                                     ProxyPool* proxies, std::string_view serverUuid,
                                                     std::string_view host,
                                                     std::optional<boost::asio::ip::address> ip,
                                                     std::int64_t port);

}  // namespace strovik
