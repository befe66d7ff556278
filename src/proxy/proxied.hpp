// Connections through a SOCKS5 proxy picked from the pool: CONNECT for TCP,
// UDP ASSOCIATE for a datagram relay, with retries and blacklisting.
#pragma once

#include "platform/context.hpp"
#include "platform/result.hpp"
#include "service/config.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>

#include <cstdint>
#include <string>
#include <string_view>

namespace strovik {

class ProxyPool;

struct ProxiedConn {
    boost::asio::ip::tcp::socket conn;
    std::string label;  // proxyDisplayId of the proxy used
};

// One UDP relay association; the control connection keeps it alive.
struct Socks5UdpConn {
    boost::asio::ip::tcp::socket tcpConn;
    boost::asio::ip::udp::socket udpConn;  // connected to relayAddr
    boost::asio::ip::udp::endpoint relayAddr;
    std::string proxyAddr;  // proxyKey of the proxy; never shown to users
    std::string label;      // proxyDisplayId of the proxy used
    // The UDP socket first, then the control connection; errors are ignored.
    void close();
};

// How many proxies one call may try: proxyMaxAttempts, or 3 when not positive.
std::int64_t proxyAttemptCount(const Config& cfg);

// addr is host ":" port (an IPv6 host in brackets). The proxy connection is
// always TCP whatever `network` says. Errors name the failed step and never
// the proxy's address or credentials.
boost::asio::awaitable<Result<ProxiedConn>> dialViaProxy(const Context& ctx, const Config& cfg, ProxyPool& pool,
                                                         std::string_view network, std::string_view addr);

boost::asio::awaitable<Result<Socks5UdpConn>> udpAssociateViaProxy(const Context& ctx, const Config& cfg,
                                                                  ProxyPool& pool);

}  // namespace strovik
