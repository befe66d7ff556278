// A domain's facts as a run gathers them, for tests of both steps: the
// lookups, then the port-80 probe of each address found.
#pragma once

#include "service/classify.hpp"

#include <boost/asio/awaitable.hpp>

#include <string_view>

namespace strovik::test {

inline boost::asio::awaitable<DomainInfo> resolveDomainInfo(const Context& ctx, const Config& cfg,
                                                            DnsResolver& resolver, ProxyPool* proxies,
                                                            std::string_view host) {
    DomainInfo d = co_await lookupDomainInfo(ctx, resolver, host);
    if (d.srv) d.srv->srv80PortOpen = co_await checkHttp80(ctx, cfg, proxies, d.srv->srvTarget, d.srv->srvTargetIp);
    if (d.a) d.a->a80PortOpen = co_await checkHttp80(ctx, cfg, proxies, d.a->aDomain, d.a->aIp);
    co_return d;
}

}  // namespace strovik::test
