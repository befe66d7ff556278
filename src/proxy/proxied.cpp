#include "proxy/proxied.hpp"

#include "platform/net.hpp"
#include "proxy/proxy_list.hpp"
#include "proxy/socks5.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <optional>
#include <utility>
#include <vector>

namespace strovik {

namespace asio = boost::asio;
using asio::ip::tcp;
using asio::ip::udp;

namespace {

// A step on the proxy connection raced against the request deadline. The
// step's Result travels boxed so that it never mixes with the deadline's own.
template <class T>
struct Boxed {
    Boxed(std::in_place_t, Result<T> v) : r(std::move(v)) {}
    Result<T> r;
};

template <class T>
asio::awaitable<Boxed<T>> boxed(asio::awaitable<Result<T>> op) {
    co_return Boxed<T>(std::in_place, co_await std::move(op));
}

template <class T>
asio::awaitable<Result<T>> boundedStep(const Context& ctx, asio::awaitable<Result<T>> op) {
    auto v = co_await bounded(ctx, boxed(std::move(op)));
    if (!v) co_return v.error();
    co_return std::move(v->r);
}

std::optional<std::uint16_t> dialPort(std::string_view text) {
    if (text.empty() || text.size() > 5) return std::nullopt;
    unsigned v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + unsigned(c - '0');
    }
    if (v > 65535) return std::nullopt;
    return static_cast<std::uint16_t>(v);
}

// The port text may hold whatever followed the entry on its line, so it is
// never echoed; neither is the host.
asio::awaitable<Result<tcp::socket>> dialProxyTcp(const ProxyEntry& p) {
    auto ex = co_await asio::this_coro::executor;
    auto port = dialPort(p.port);
    if (!port) co_return Error("dial tcp: invalid port");
    std::vector<tcp::endpoint> eps;
    if (p.host.empty()) {
        // As with any dialer, an empty host means this machine.
        eps.emplace_back(asio::ip::address_v4::loopback(), *port);
    } else if (auto ip = parseIp(p.host)) {
        eps.emplace_back(*ip, *port);
    } else {
        auto addrs = co_await lookupHostAddrs(p.host);
        if (!addrs) co_return wrapError("dial tcp", addrs.error());
        for (const auto& a : *addrs) eps.emplace_back(a, *port);
    }
    tcp::socket s(ex);
    auto [ec, ep] = co_await asio::async_connect(s, eps, asio::as_tuple(asio::use_awaitable));
    (void)ep;
    if (ec) co_return Error(netErrorText("dial tcp: connect", ec));
    co_return std::move(s);
}

ProxyTime blacklistUntil(ProxyTime start, const ProxySettings& settings) {
    auto d = std::chrono::duration_cast<ProxyTime::duration>(settings.blacklistFor);
    if (d > ProxyTime::max() - start) return ProxyTime::max();
    return start + d;
}

void closeQuietly(tcp::socket& s) {
    boost::system::error_code ec;
    s.close(ec);
}

// What one attempt through one proxy came to.
template <class T>
struct AttemptOutcome {
    AttemptOutcome(T v) : result(std::move(v)), blame(Socks5Blame::proxy) {}
    AttemptOutcome(Error e, Socks5Blame b = Socks5Blame::proxy) : result(std::move(e)), blame(b) {}
    Result<T> result;
    Socks5Blame blame;
};

// The loop both entry points share. `attempt` gets the picked proxy and
// answers the result or its already prefixed error; it has closed whatever it
// opened by the time it returns, so the blacklisting below happens after the
// close.
template <class T, class Attempt>
asio::awaitable<Result<T>> runAttempts(const Context& ctx, const ProxySettings& settings, ProxyPool& pool,
                                       Attempt attempt) {
    std::optional<Error> last;
    for (std::int64_t left = proxyAttemptCount(settings); left > 0; --left) {
        const ProxyTime start = ProxyTime::clock::now();
        auto pick = pool.pickRandomHealthyProxy(start);
        if (!pick) co_return pick.error();
        AttemptOutcome<T> o = co_await attempt(*pick);
        if (o.result) co_return std::move(o.result);
        // A run whose client left says nothing about the proxy's health;
        // blacklisting here would let a burst of hang-ups empty the list.
        if (ctx.canceled()) co_return std::move(o.result.error());
        // The proxy relayed the destination's refusal faithfully: it stays in
        // use, and another proxy would only hear the same refusal. Counting
        // it against the proxy let a few probes of hosts without a web
        // server take every proxy out of use.
        if (o.blame == Socks5Blame::destination) co_return std::move(o.result.error());
        pool.blacklistPick(*pick, blacklistUntil(start, settings));
        last = std::move(o.result.error());
    }
    co_return std::move(*last);
}

}  // namespace

void Socks5UdpConn::close() {
    boost::system::error_code ec;
    if (udpConn.is_open()) udpConn.close(ec);
    if (tcpConn.is_open()) tcpConn.close(ec);
}

std::int64_t proxyAttemptCount(const ProxySettings& settings) {
    return settings.maxAttempts > 0 ? settings.maxAttempts : 3;
}

asio::awaitable<Result<ProxiedConn>> dialViaProxy(const Context& ctx, const ProxySettings& settings, ProxyPool& pool,
                                                  std::string_view addr) {
    const std::string dest(addr);
    // A destination that no proxy could be asked for fails here, before any
    // proxy is contacted: it says nothing about the proxies' health.
    if (auto req = buildSocks5ConnectRequest(dest); !req) co_return wrapError("proxy connect error", req.error());
    co_return co_await runAttempts<ProxiedConn>(
        ctx, settings, pool, [&](const PickedProxy& pick) -> asio::awaitable<AttemptOutcome<ProxiedConn>> {
            auto dialed = co_await boundedStep(ctx, dialProxyTcp(*pick.p));
            if (!dialed) co_return wrapError("proxy dial error", dialed.error());
            tcp::socket conn = std::move(*dialed);
            // The exchanges have no bound of their own: a proxy that accepts
            // and then stays silent must not hold the request past its deadline.
            if (auto r = co_await boundedStep(ctx, socks5Handshake(conn, *pick.p)); !r) {
                closeQuietly(conn);
                co_return wrapError("proxy handshake error", r.error());
            }
            // Only a reply whose code reports the destination's refusal clears the proxy.
            Socks5Blame blame = Socks5Blame::proxy;
            if (auto r = co_await boundedStep(ctx, socks5Connect(conn, dest, &blame)); !r) {
                closeQuietly(conn);
                co_return AttemptOutcome<ProxiedConn>(wrapError("proxy connect error", r.error()), blame);
            }
            co_return ProxiedConn{std::move(conn), proxyDisplayId(pick.idx, pick.p.get())};
        });
}

asio::awaitable<Result<Socks5UdpConn>> udpAssociateViaProxy(const Context& ctx, const ProxySettings& settings,
                                                           ProxyPool& pool) {
    co_return co_await runAttempts<Socks5UdpConn>(
        ctx, settings, pool, [&](const PickedProxy& pick) -> asio::awaitable<AttemptOutcome<Socks5UdpConn>> {
            auto dialed = co_await boundedStep(ctx, dialProxyTcp(*pick.p));
            if (!dialed) co_return wrapError("proxy tcp dial error", dialed.error());
            tcp::socket conn = std::move(*dialed);
            if (auto r = co_await boundedStep(ctx, socks5Handshake(conn, *pick.p)); !r) {
                closeQuietly(conn);
                co_return wrapError("proxy handshake error", r.error());
            }
            auto relay = co_await boundedStep(ctx, socks5UdpAssociate(conn));
            if (!relay) {
                closeQuietly(conn);
                co_return wrapError("proxy udp associate error", relay.error());
            }
            udp::socket u(conn.get_executor());
            boost::system::error_code ec;
            u.open(relay->protocol(), ec);
            if (!ec) u.connect(*relay, ec);
            if (ec) {
                boost::system::error_code ignored;
                u.close(ignored);
                closeQuietly(conn);
                co_return wrapError("proxy udp dial error", Error(netErrorText("dial udp", ec)));
            }
            co_return Socks5UdpConn{std::move(conn), std::move(u), *relay, proxyKey(*pick.p),
                                    proxyDisplayId(pick.idx, pick.p.get())};
        });
}

}  // namespace strovik
