// Classification of a Java Edition domain (SRV, A and CNAME facts) and the
// port-80 probe of the addresses found.
#pragma once

#include "platform/context.hpp"
#include "records/classification.hpp"
#include "records/dns_facts.hpp"
#include "resolve/dns.hpp"
#include "service/config.hpp"

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <string_view>

namespace strovik {

class ProxyPool;

struct DomainInfo {
    std::shared_ptr<SrvInfo> srv;
    std::shared_ptr<AInfo> a;
    Classification classification = Classification::addrOnly;
};

// The DNS facts of a domain and its classification; the port-80 flags stay
// false, for the caller to probe beside its other work.
boost::asio::awaitable<DomainInfo> lookupDomainInfo(const Context& ctx, DnsResolver& resolver, std::string_view host);

// True when TCP port 80 of ip accepted a connection (directly or through a
// proxy). An address in cfg.targetDeny is false without any connection.
// `host` and `ip` must outlive the probe.
boost::asio::awaitable<bool> checkHttp80(const Context& ctx, const Config& cfg, ProxyPool* proxies,
                                         std::string_view host, std::string_view ip);

}  // namespace strovik
