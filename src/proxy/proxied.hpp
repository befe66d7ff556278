// Connections through a SOCKS5 proxy picked from the pool: CONNECT for TCP,
// UDP ASSOCIATE for a datagram relay, with retries and blacklisting.
#pragma once

#include "platform/context.hpp"
#include "platform/result.hpp"
#include "proxy/proxy_list.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace strovik {


// How a call tries the proxies of a pool.
struct ProxySettings {
    // Proxies one call may try; not positive means 3.
    std::int64_t maxAttempts = 3;
    // How long a failed proxy stays out of use.
    std::chrono::nanoseconds blacklistFor = std::chrono::minutes(10);
};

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

// How many proxies one call may try: maxAttempts, or 3 when not positive.
std::int64_t proxyAttemptCount(const ProxySettings& settings);

// A TCP connection to addr, host ":" port (an IPv6 host in brackets), through
// a proxy of the pool. Errors name the failed step and never the proxy's
// address or credentials.
boost::asio::awaitable<Result<ProxiedConn>> dialViaProxy(const Context& ctx, const ProxySettings& settings,
                                                         ProxyPool& pool, std::string_view addr);

boost::asio::awaitable<Result<Socks5UdpConn>> udpAssociateViaProxy(const Context& ctx, const ProxySettings& settings,
                                                                  ProxyPool& pool);

}  // namespace strovik
