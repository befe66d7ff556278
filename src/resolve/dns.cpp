/*
 * Answers SRV, A and CNAME lookups by sending newly encoded queries to one configured server. The
 * lookups qualify the name and go through doQuery, which runs one exchange, counts its outcome and
 * turns a non-zero rcode or an ended context into an error. They then pick the records they want
 * from a reply whose rcode is known to be 0. The server and transport are fixed at construction,
 * so the only state that lookups share and change is the atomic counters.
 */
#include "resolve/dns.hpp"

#include "platform/net.hpp"
#include "resolve/dns_exchange.hpp"
#include "resolve/dns_message.hpp"

#include <fmt/format.h>

#include <utility>

namespace strovik {

namespace asio = boost::asio;

namespace {

class WireDnsResolver final : public DnsResolver {
public:
    explicit WireDnsResolver(DnsResolverSettings s) : server_(std::move(s.server)), transport_(s.transport) {}

    asio::awaitable<Result<std::vector<SrvRecord>>> lookupSrv(const Context& ctx, std::string_view service,
                                                             std::string_view proto, std::string_view name) override {
        // Service "xmpp", proto "tcp" and name "example.org" give "_xmpp._tcp.example.org."; the
        // underscores are added here, so callers pass bare labels.
        const std::string qname = qualifyName(fmt::format("_{}._{}.{}", service, proto, name));
        auto reply = co_await doQuery(ctx, qname, kDnsTypeSrv);
        if (!reply) co_return reply.error();
        std::vector<SrvRecord> out;
        for (auto& a : reply->answers) {
            // Other record types are passed over, and the answer's order is kept: nothing is
            // sorted by priority or weight.
            if (a.type == kDnsTypeSrv) out.push_back(std::move(a.srv));
        }
        if (out.empty()) co_return Error(fmt::format("no SRV records for {}", qname));
        co_return out;
    }

    asio::awaitable<Result<std::vector<asio::ip::address>>> lookupA(const Context& ctx,
                                                                   std::string_view host) override {
        // Iterates over the chain instead of recursing, so a loop of aliases
        // costs at most kMaxCnameHops + 1 queries.
        std::string name(host);
        // hop counts the aliases already followed. With a limit of 8, the replies at hops 0 to 7
        // may each lead on to another name, and an alias in the ninth reply, at hop 8, ends the
        // lookup.
        for (int hop = 0;; ++hop) {
            auto reply = co_await doQuery(ctx, qualifyName(name), kDnsTypeA);
            if (!reply) co_return reply.error();
            std::vector<asio::ip::address> addrs;
            const std::string* alias = nullptr;
            for (const auto& a : reply->answers) {
                if (a.type == kDnsTypeCname) {
                    alias = &a.target;
                    break;
                }
                if (a.type == kDnsTypeA) addrs.emplace_back(a.a);
            }
            if (alias == nullptr) {
                if (addrs.empty()) co_return Error(fmt::format("no A records for {}", name));
                co_return addrs;
            }
            // Whatever the reply said besides the alias is dropped: only the
            // query for the alias's target counts.
            if (hop == kMaxCnameHops) co_return Error(fmt::format("too many CNAME hops for {}", host));
            // alias points into this round's reply, so the text must be copied out before the
            // reply is destroyed at the end of the round.
            name = *alias;
        }
    }

    asio::awaitable<Result<std::string>> lookupCname(const Context& ctx, std::string_view host) override {
        auto reply = co_await doQuery(ctx, qualifyName(host), kDnsTypeCname);
        if (!reply) co_return reply.error();
        for (auto& a : reply->answers) {
            if (a.type == kDnsTypeCname) co_return std::move(a.target);
        }
        co_return std::string();
    }

private:
    static DnsStats::Outcome outcomeOf(const Result<DnsReply>& reply) {
        if (reply) return reply->rcode == 0 ? DnsStats::Outcome::success : DnsStats::Outcome::failureCode;
        return reply.error().code() == ErrorCode::timedOut ? DnsStats::Outcome::timeout : DnsStats::Outcome::error;
    }

    asio::awaitable<Result<DnsReply>> doQuery(const Context& ctx, const std::string& qname, std::uint16_t type) {
        // A context that has already ended sends no query and leaves the counters alone.
        if (ctx.done()) co_return ctx.err();
        Result<DnsReply> reply = co_await exchange(ctx, qname, type);
        stats_.count(transport_, outcomeOf(reply));
        // A reply that comes after the request has ended is of no use to it.
        if (ctx.done()) co_return ctx.err();
        if (!reply) co_return reply.error();
        if (reply->rcode != 0) co_return Error(fmt::format("dns query failed, rcode={}", reply->rcode));
        co_return reply;
    }

    asio::awaitable<Result<DnsReply>> exchange(const Context& ctx, const std::string& qname, std::uint16_t type) {
        DnsExchangeRequest req;
        // The same ID goes into the encoded query and into the request, because exchangeDns
        // compares the reply's ID with req.id.
        req.id = newMessageId();
        auto query = encodeDnsQuery(qname, type, req.id);
        if (!query) co_return query.error();
        req.query = std::move(*query);
        req.server = server_;
        req.tcp = transport_ == DnsTransport::tcp;
        co_return co_await exchangeDns(ctx, std::move(req));
    }

    const std::string server_;
    const DnsTransport transport_;
};

}  // namespace

// The server text is not parsed here. Each exchange splits it into host and port, so a malformed
// one appears as an error of the lookup.
std::unique_ptr<DnsResolver> makeDnsResolver(DnsResolverSettings settings) {
    return std::make_unique<WireDnsResolver>(std::move(settings));
}

}  // namespace strovik
