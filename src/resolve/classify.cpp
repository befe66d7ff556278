/*
 * Finds a domain's SRV record and address, tries port 80 on each, and classifies the domain by
 * which of them exist. resolveDomainInfo awaits its steps one after another, and a failed lookup
 * leaves a part of the result out instead of ending the run. Both records get their addresses
 * through firstAddress and pass them to checkHTTP80, which connects directly or through a proxy
 * and closes again without sending anything.
 */
#include "resolve/classify.hpp"

#include "platform/log.hpp"
#include "platform/net.hpp"
#include "proxy/proxied.hpp"
#include "resolve/dial.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>

namespace strovik {

namespace asio = boost::asio;

namespace {

// Removes one trailing dot, the root label of a fully qualified name: "play.example." becomes
// "play.example".
std::string withoutFinalDot(std::string_view name) {
    if (!name.empty() && name.back() == '.') name.remove_suffix(1);
    return std::string(name);
}

// An empty list is turned into an error, so a successful result holds the text of a real address.
asio::awaitable<Result<std::string>> firstAddress(const Context& ctx, DNSResolver& resolver, std::string_view name) {
    auto addrs = co_await resolver.LookupA(ctx, name);
    if (!addrs) co_return addrs.error();
    if (addrs->empty()) co_return Error("no address");
    co_return ipText(addrs->front());
}

}  // namespace

asio::awaitable<DomainInfo> resolveDomainInfo(const Context& ctx, const Config& cfg, DNSResolver& resolver,
                                              ProxyPool* proxies, std::string_view host) {
    const std::string domain(host);
    DomainInfo d;

    auto srvs = co_await resolver.LookupSRV(ctx, "minecraft", "tcp", domain);
    if (srvs && !srvs->empty()) {
        // Only the first record in answer order counts; priority and weight are not consulted.
        const SRVRecord& first = srvs->front();
        auto srv = std::make_shared<SRVInfo>();
        srv->Exists = true;
        srv->SRVTarget = withoutFinalDot(first.Target);
        srv->SRVPort = first.Port;
        auto ip = co_await firstAddress(ctx, resolver, srv->SRVTarget);
        // If the target does not resolve, the SRV record is still kept with an empty address, for
        // which checkHTTP80 answers false without dialling.
        if (ip) srv->SRVTargetIP = std::move(*ip);
        srv->SRV80PortOpen = co_await checkHTTP80(ctx, cfg, proxies, srv->SRVTarget, srv->SRVTargetIP);
        d.SRV = std::move(srv);
    }

    // Asked whether or not an SRV record was found, because the classification needs both answers.
    auto aip = co_await firstAddress(ctx, resolver, domain);
    if (aip) {
        auto a = std::make_shared<AInfo>();
        a->Exists = true;
        a->ADomain = domain;
        a->AIP = std::move(*aip);
        // Runs only once the domain has an address; a failed CNAME lookup is treated like having
        // no alias.
        auto cname = co_await resolver.LookupCNAME(ctx, domain);
        if (cname && !cname->empty()) {
            a->CDomain = withoutFinalDot(*cname);
            a->AIsCNAME = true;
        } else {
            a->CDomain = "n/a";
            a->AIsCNAME = false;
        }
        a->A80PortOpen = co_await checkHTTP80(ctx, cfg, proxies, a->ADomain, a->AIP);
        d.A = std::move(a);
    }

    // Without an SRV record the result is address-only, even when the domain has no address
    // either.
    if (!d.SRV) {
        d.classification = std::string(kAddrOnly);
    } else if (!d.A || !d.A->Exists) {
        d.classification = std::string(kDomainSRVOnly);
    } else {
        d.classification = std::string(kDomainSRVAndA);
    }
    co_return d;
}

// Connects to ip; host only serves the log lines. True means the connection opened, not that a web
// server answered.
asio::awaitable<bool> checkHTTP80(const Context& ctx, const Config& cfg, ProxyPool* proxies, std::string_view host,
                                  std::string_view ip) {
    if (ip.empty()) co_return false;
    const std::string hostText(host);
    const std::string ipStr(ip);

    // A refused address reads as closed: nothing is dialled, no proxy is
    // picked. With a deny list, only an IP literal may be dialled, since a
    // name would reach the system resolver unchecked.
    if (!cfg.TargetDeny.empty()) {
        auto addr = parseIP(ipStr);
        // Text that does not parse as an address is refused as well, and testing that first keeps
        // addr from being read while empty.
        if (!addr || cfg.TargetDeny.contains(*addr)) {
            if (cfg.UseProxy) {
                infof(cfg.LogEnabled, "HTTP80 check via proxy {} failed for {} ({}): {}", "", hostText, ipStr,
                      kTargetNotAllowed);
            } else {
                infof(cfg.LogEnabled, "HTTP80 direct check failed for {} ({}): {}", hostText, ipStr,
                      kTargetNotAllowed);
            }
            co_return false;
        }
    }

    if (cfg.UseProxy) {
        // Starts out as an error so that a missing pool takes the same logging path as a failed
        // dial.
        Result<ProxiedConn> conn = Error("no proxies configured");
        if (proxies != nullptr) conn = co_await dialViaProxy(ctx, cfg, *proxies, "tcp", joinHostPort(ipStr, "80"));
        if (conn) {
            // An open connection already settles the answer, so a failure to close it does not
            // matter.
            boost::system::error_code ignored;
            conn->conn.close(ignored);
            co_return true;
        }
        // A failed dial names no proxy, so the label stays empty.
        infof(cfg.LogEnabled, "HTTP80 check via proxy {} failed for {} ({}): {}", "", hostText, ipStr,
              conn.error().text());
        co_return false;
    }

    asio::ip::tcp::socket sock(co_await asio::this_coro::executor);
    auto dialed = co_await dialTCP(sock, ipStr, "80", ctx);
    if (dialed) {
        boost::system::error_code ignored;
        sock.close(ignored);
        co_return true;
    }
    infof(cfg.LogEnabled, "HTTP80 direct check failed for {} ({}): {}", hostText, ipStr, dialed.error().text());
    co_return false;
}

}  // namespace strovik
