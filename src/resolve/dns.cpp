#include "resolve/dns.hpp"

#include "resolve/dns_exchange.hpp"
#include "resolve/dns_message.hpp"

#include <fmt/format.h>

#include <utility>

namespace strovik {

namespace asio = boost::asio;

namespace {

class WireDNSResolver final : public DNSResolver {
public:
    explicit WireDNSResolver(DNSResolverSettings s) : server_(std::move(s.server)), mode_(std::move(s.mode)) {}

    asio::awaitable<Result<std::vector<SRVRecord>>> LookupSRV(const Context& ctx, std::string_view service,
                                                             std::string_view proto, std::string_view name) override {
        const std::string qname = qualifyName(fmt::format("_{}._{}.{}", service, proto, name));
        auto reply = co_await doQuery(ctx, qname, kDNSTypeSRV);
        if (!reply) co_return reply.error();
        std::vector<SRVRecord> out;
        for (auto& a : reply->Answers) {
            if (a.Type == kDNSTypeSRV) out.push_back(std::move(a.SRV));
        }
        if (out.empty()) co_return Error(fmt::format("no SRV records for {}", qname));
        co_return out;
    }

    asio::awaitable<Result<std::vector<asio::ip::address>>> LookupA(const Context& ctx,
                                                                   std::string_view host) override {
        // Iterates over the chain instead of recursing, so a loop of aliases
        // costs at most kMaxCNAMEHops + 1 queries.
        std::string name(host);
        for (int hop = 0;; ++hop) {
            auto reply = co_await doQuery(ctx, qualifyName(name), kDNSTypeA);
            if (!reply) co_return reply.error();
            std::vector<asio::ip::address> addrs;
            const std::string* alias = nullptr;
            for (const auto& a : reply->Answers) {
                if (a.Type == kDNSTypeCNAME) {
                    alias = &a.Target;
                    break;
                }
                if (a.Type == kDNSTypeA) addrs.emplace_back(a.A);
            }
            if (alias == nullptr) {
                if (addrs.empty()) co_return Error(fmt::format("no A records for {}", name));
                co_return addrs;
            }
            // Whatever the reply said besides the alias is dropped: only the
            // query for the alias's target counts.
            if (hop == kMaxCNAMEHops) co_return Error(fmt::format("too many CNAME hops for {}", host));
            name = *alias;
        }
    }

    asio::awaitable<Result<std::string>> LookupCNAME(const Context& ctx, std::string_view host) override {
        auto reply = co_await doQuery(ctx, qualifyName(host), kDNSTypeCNAME);
        if (!reply) co_return reply.error();
        for (auto& a : reply->Answers) {
            if (a.Type == kDNSTypeCNAME) co_return std::move(a.Target);
        }
        co_return std::string();
    }

private:
    asio::awaitable<Result<DNSReply>> doQuery(const Context& ctx, const std::string& qname, std::uint16_t type) {
        if (ctx.done()) co_return ctx.err();
        Result<DNSReply> reply = co_await exchange(ctx, qname, type);
        // A reply that comes after the request has ended is of no use to it.
        if (ctx.done()) co_return ctx.err();
        if (!reply) co_return reply.error();
        if (reply->Rcode != 0) co_return Error(fmt::format("dns query failed, rcode={}", reply->Rcode));
        co_return reply;
    }

    asio::awaitable<Result<DNSReply>> exchange(const Context& ctx, const std::string& qname, std::uint16_t type) {
        DNSExchangeRequest req;
        req.id = newMessageID();
        auto query = encodeDNSQuery(qname, type, req.id);
        if (!query) co_return query.error();
        req.query = std::move(*query);
        req.server = server_;
        req.tcp = mode_ == "tcp";
        co_return co_await exchangeDNS(ctx, std::move(req));
    }

    const std::string server_;
    const DNSMode mode_;
};

}  // namespace

DNSResolverSettings dnsResolverSettings(const Config& cfg) {
    const std::string host = cfg.DNSServer.empty() ? std::string(kDefaultDNSServer) : cfg.DNSServer;
    const std::string port = cfg.DNSPort.empty() ? std::string("53") : cfg.DNSPort;
    DNSResolverSettings s;
    s.server = host.find(':') != std::string::npos ? fmt::format("[{}]:{}", host, port) : fmt::format("{}:{}", host, port);
    s.mode = (cfg.DNSMode == "udp" || cfg.DNSMode == "tcp") ? cfg.DNSMode : DNSMode("udp");
    return s;
}

std::unique_ptr<DNSResolver> NewDNSResolver(const Config& cfg) { return NewDNSResolver(dnsResolverSettings(cfg)); }

std::unique_ptr<DNSResolver> NewDNSResolver(DNSResolverSettings settings) {
    return std::make_unique<WireDNSResolver>(std::move(settings));
}

}  // namespace strovik
