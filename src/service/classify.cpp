#include "service/classify.hpp"

#include "platform/log.hpp"
#include "platform/net.hpp"
#include "proxy/proxied.hpp"
#include "service/settings.hpp"
#include "platform/descriptors.hpp"
#include "platform/dial.hpp"
#include "platform/socket_setup.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>

namespace strovik {

namespace asio = boost::asio;

namespace {

std::string withoutFinalDot(std::string_view name) {
    if (!name.empty() && name.back() == '.') name.remove_suffix(1);
    return std::string(name);
}

asio::awaitable<Result<std::string>> firstAddress(const Context& ctx, DnsResolver& resolver, std::string_view name) {
    auto addrs = co_await resolver.lookupA(ctx, name);
    if (!addrs) co_return addrs.error();
    if (addrs->empty()) co_return Error("no address");
    co_return ipText(addrs->front());
}

}  // namespace

asio::awaitable<DomainInfo> lookupDomainInfo(const Context& ctx, DnsResolver& resolver, std::string_view host) {
    const std::string domain(host);
    DomainInfo d;

    auto srvs = co_await resolver.lookupSrv(ctx, "minecraft", "tcp", domain);
    if (srvs && !srvs->empty()) {
        // Only the first record in answer order counts; priority and weight are not consulted.
        const SrvRecord& first = srvs->front();
        auto srv = std::make_shared<SrvInfo>();
        srv->exists = true;
        srv->srvTarget = withoutFinalDot(first.target);
        srv->srvPort = first.port;
        auto ip = co_await firstAddress(ctx, resolver, srv->srvTarget);
        if (ip) srv->srvTargetIp = std::move(*ip);
        d.srv = std::move(srv);
    }

    auto aip = co_await firstAddress(ctx, resolver, domain);
    if (aip) {
        auto a = std::make_shared<AInfo>();
        a->exists = true;
        a->aDomain = domain;
        a->aIp = std::move(*aip);
        auto cname = co_await resolver.lookupCname(ctx, domain);
        if (cname && !cname->empty()) {
            a->cDomain = withoutFinalDot(*cname);
            a->aIsCname = true;
        } else {
            a->cDomain = "n/a";
            a->aIsCname = false;
        }
        d.a = std::move(a);
    }

    if (!d.srv) {
        d.classification = Classification::addrOnly;
    } else if (!d.a || !d.a->exists) {
        d.classification = Classification::domainSrvOnly;
    } else {
        d.classification = Classification::domainSrvAndA;
    }
    co_return d;
}

namespace {

asio::awaitable<bool> known(bool open) { co_return open; }

void logProbeFailure(const Config& cfg, std::string_view host, std::string_view ip, std::string_view why) {
    if (cfg.useProxy) {
        // A failed dial names no proxy, so the label stays empty.
        infof(cfg.logEnabled, "HTTP80 check via proxy {} failed for {} ({}): {}", "", host, ip, why);
    } else {
        infof(cfg.logEnabled, "HTTP80 direct check failed for {} ({}): {}", host, ip, why);
    }
}

asio::awaitable<bool> probeViaProxy(const Context& ctx, const Config& cfg, ProxyPool* proxies, std::string host,
                                    std::string ip) {
    Result<ProxiedConn> conn = Error("no proxies configured");
    if (proxies != nullptr) conn = co_await dialViaProxy(ctx, proxySettings(cfg), *proxies, joinHostPort(ip, "80"));
    if (conn) {
        boost::system::error_code ignored;
        conn->conn.close(ignored);
        co_return true;
    }
    logProbeFailure(cfg, host, ip, conn.error().text());
    co_return false;
}

// An address literal, the probe's usual case: opened and connected here,
// beside the connect's own frame, and closed at once.
asio::awaitable<bool> probeLiteral(const Context& ctx, const Config& cfg, std::string_view host, std::string_view ip,
                                   asio::ip::address addr) {
    const asio::ip::tcp::endpoint ep(addr, 80);
    asio::ip::tcp::socket sock(co_await asio::this_coro::executor);
    if (ctx.done()) {
        logProbeFailure(cfg, host, ip, dialBoundError("tcp", joinHostPort(ip, "80"), ctx).text());
        co_return false;
    }
    if (auto ec = openNonBlocking(sock, ep.protocol())) {
        Error err = dialStepError("tcp", endpointText(ep), "socket", ec);
        if (isOutOfDescriptors(ec)) err = outOfDescriptorsError(std::move(err));
        logProbeFailure(cfg, host, ip, err.text());
        co_return false;
    }
    auto r = co_await connectWithin(ctx, sock, ep);
    boost::system::error_code ignored;
    sock.close(ignored);
    if (r && !*r) co_return true;
    logProbeFailure(cfg, host, ip,
                    r ? dialStepError("tcp", endpointText(ep), "connect", *r).text()
                      : dialBoundError("tcp", joinHostPort(ip, "80"), ctx).text());
    co_return false;
}

asio::awaitable<bool> probeByName(const Context& ctx, const Config& cfg, std::string host, std::string ip) {
    asio::ip::tcp::socket sock(co_await asio::this_coro::executor);
    auto dialed = co_await dialTcp(sock, ip, "80", ctx);
    if (dialed) {
        boost::system::error_code ignored;
        sock.close(ignored);
        co_return true;
    }
    logProbeFailure(cfg, host, ip, dialed.error().text());
    co_return false;
}

}  // namespace

asio::awaitable<bool> checkHttp80(const Context& ctx, const Config& cfg, ProxyPool* proxies, std::string_view host,
                                  std::string_view ip) {
    if (ip.empty()) return known(false);
    const auto addr = parseIp(ip);
    // A refused address reads as closed: nothing is dialled, no proxy is
    // picked. With a deny list, only an IP literal may be dialled, since a
    // name would reach the system resolver unchecked.
    if (!cfg.targetDeny.empty() && (!addr || cfg.targetDeny.contains(*addr))) {
        logProbeFailure(cfg, host, ip, kTargetNotAllowed);
        return known(false);
    }
    if (cfg.useProxy) return probeViaProxy(ctx, cfg, proxies, std::string(host), std::string(ip));
    if (addr) return probeLiteral(ctx, cfg, host, ip, *addr);
    return probeByName(ctx, cfg, std::string(host), std::string(ip));
}

}  // namespace strovik
