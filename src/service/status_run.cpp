#include "service/status_run.hpp"

#include "game/mc_bedrock.hpp"
#include "game/mc_java.hpp"
#include "platform/net.hpp"
#include "platform/text.hpp"
#include "records/identity.hpp"
#include "records/masking.hpp"
#include "service/classify.hpp"
#include "service/icon_link.hpp"

#include <optional>
#include <set>
#include <string>

namespace strovik {

namespace asio = boost::asio;

namespace {

constexpr std::int64_t kBedrockDefaultPort = 19132;
constexpr std::int64_t kJavaDefaultPort = 25565;

std::string labelledError(std::string_view source, std::string_view type, std::int64_t port, const Error& err) {
    std::string out;
    out.reserve(source.size() + type.size() + 32 + err.text().size());
    out.append(source).append(" ").append(type).append("@").append(std::to_string(port)).append(" failed: ");
    out.append(sanitizeErrorMessage(&err));
    return out;
}

// "[::1]" without a port names that address; no DNS name has brackets.
std::optional<std::string> bracketedIp(std::string_view host) {
    if (host.size() < 2 || host.front() != '[' || host.back() != ']') return std::nullopt;
    host = host.substr(1, host.size() - 2);
    if (!parseIp(host)) return std::nullopt;
    return std::string(host);
}

std::string seenKey(std::string_view host, std::string_view type, std::int64_t port) {
    std::string k;
    k.reserve(host.size() + type.size() + 24);
    k.append(host).append("|").append(type).append("|").append(std::to_string(port));
    return k;
}

// The values of one run, shared by its steps.
struct Run {
    const App& app;
    const Context& ctx;
    const RequestPayload& req;
    std::string uuid;
    std::set<std::string> seen;
    std::vector<QueryResult> queries;
    std::vector<std::string> errorsList;

    // The outcome of the query in flight; the queries of a run take turns.
    QueryOutcome slot;

    // The query's record lands in `slot` instead of travelling up by value.
    // A failed query's error is masked here, for every client alike; a
    // favicon the server sent is stored and linked.
    asio::awaitable<void> perform(std::string_view type, std::string_view host, std::string_view ipStr,
                                  std::int64_t port) {
        slot = QueryOutcome();
        auto ip = parseIp(ipStr);
        if (type == "java") {
            co_await queryJavaStatusInto(slot, ctx, app.querySettings, app.proxies.get(), host, ip, port);
            co_await linkIcon(slot, ctx, app.iconDb.get(), uuid);
        } else {
            co_await queryBedrockStatusInto(slot, ctx, app.querySettings, app.proxies.get(), host, ip, port);
        }
        if (slot.err) slot.result.error = sanitizeErrorMessage(&*slot.err);
    }

    asio::awaitable<void> runExtraQuery(std::string_view host, std::string_view ipStr, std::string_view type,
                                        std::int64_t port, std::string_view source) {
        if (host.empty() || ipStr.empty()) co_return;
        if (!seen.insert(seenKey(host, type, port)).second) co_return;
        co_await perform(type, host, ipStr, port);
        slot.result.source = std::string(source);
        if (slot.err) {
            errorsList.push_back(labelledError(source, type, port, *slot.err));
        } else {
            queries.push_back(std::move(slot.result));
        }
    }
};

ApiResponse earlyAnswer(ApiResponse resp, Classification cls, DnsInfo dns, QueryResult only, std::string message) {
    only.id = 1;
    only.success = false;
    only.error = message;
    resp.classification = cls;
    resp.dns = std::move(dns);
    resp.queries.push_back(std::move(only));
    resp.errors.push_back(std::move(message));
    return resp;
}

}  // namespace

asio::awaitable<ApiResponse> runStatus(const App& app, const Context& ctx, const RequestPayload& req) {
    Run run{app, ctx, req, computeTavrenUuid(req), {}, {}, {}, {}};
    ApiResponse resp;
    resp.input = req;
    resp.tavrenServerUuid = run.uuid;

    // Address and port.
    std::string rawAddr(trimSpace(req.addr));
    std::string hostOnly = rawAddr;
    std::int64_t portFromAddr = 0;
    if (rawAddr.find(':') != std::string::npos) {
        if (auto hp = splitHostPort(rawAddr)) {
            hostOnly = std::move(hp->host);
            portFromAddr = parseInt64(hp->port).value_or(0);
        }
    }
    if (auto literal = bracketedIp(hostOnly)) hostOnly = std::move(*literal);
    const std::int64_t defaultPort = req.type == "bedrock" ? kBedrockDefaultPort : kJavaDefaultPort;
    std::int64_t reqPort = defaultPort;
    if (req.port) reqPort = *req.port;
    else if (portFromAddr > 0) reqPort = portFromAddr;
    auto ip = parseIp(hostOnly);

    // Classification, for Java Edition domains only.
    DnsInfo dnsInfo;
    Classification classification = Classification::addrOnly;
    if (!ip && req.type == "java") {
        DomainInfo info = co_await resolveDomainInfo(ctx, app.cfg, *app.dnsResolver, app.proxies.get(), hostOnly);
        dnsInfo.srv = std::move(info.srv);
        dnsInfo.a = std::move(info.a);
        classification = info.classification;
    }
    if (classification == Classification::addrOnly && dnsInfo.a && dnsInfo.a->exists && !ip && !dnsInfo.a->aIp.empty()) {
        ip = parseIp(dnsInfo.a->aIp);
    }

    std::string mainHost, mainType, mainSource;
    std::string mainIp;
    std::int64_t mainPort = 0;
    if (classification == Classification::addrOnly) {
        if (!ip) {
            auto addrs = co_await app.dnsResolver->lookupA(ctx, hostOnly);
            if (!addrs || addrs->empty()) {
                Error err = addrs ? Error("no such host") : addrs.error();
                std::string message = "addr_only dns A lookup failed: " + sanitizeErrorMessage(&err);
                auto a = std::make_shared<AInfo>();
                a->aDomain = hostOnly;
                a->cDomain = "n/a";
                QueryResult only;
                only.source = "input_addr";
                only.type = req.type;
                only.host = hostOnly;
                only.port = reqPort;
                co_return earlyAnswer(std::move(resp), classification, DnsInfo{nullptr, std::move(a)},
                                      std::move(only), std::move(message));
            }
            ip = addrs->front();
        }
        std::string ipStr = ipText(*ip);
        if (!dnsInfo.a) {
            auto a = std::make_shared<AInfo>();
            a->exists = true;
            a->aDomain = hostOnly;
            a->aIp = ipStr;
            a->cDomain = "n/a";
            a->a80PortOpen = co_await checkHttp80(ctx, app.cfg, app.proxies.get(), hostOnly, ipStr);
            dnsInfo.a = std::move(a);
        }
        mainHost = hostOnly;
        mainIp = std::move(ipStr);
        mainType = req.type;
        mainPort = reqPort;
        mainSource = "input_addr";
    } else {
        if (!dnsInfo.srv || dnsInfo.srv->srvTargetIp.empty()) {
            QueryResult only;
            only.source = "srv";
            only.type = "java";
            only.host = hostOnly;
            co_return earlyAnswer(std::move(resp), classification, std::move(dnsInfo), std::move(only),
                                  "srv target missing for domain");
        }
        mainHost = dnsInfo.srv->srvTarget;
        mainIp = dnsInfo.srv->srvTargetIp;
        mainType = "java";
        mainPort = dnsInfo.srv->srvPort;
        mainSource = "srv";
    }

    // Main query: its result always comes first.
    run.seen.insert(seenKey(mainHost, mainType, mainPort));
    co_await run.perform(mainType, mainHost, mainIp, mainPort);
    run.slot.result.source = mainSource;
    if (run.slot.err) run.errorsList.push_back(labelledError(mainSource, mainType, mainPort, *run.slot.err));
    run.queries.push_back(std::move(run.slot.result));

    // Additional targets: the other edition and default port on each host learned.
    if (classification == Classification::addrOnly) {
        // Here mainIp is the text of the input host's address.
        if (reqPort != kBedrockDefaultPort)
            co_await run.runExtraQuery(hostOnly, mainIp, "bedrock", kBedrockDefaultPort, "extra_bedrock_a");
        if (reqPort != kJavaDefaultPort)
            co_await run.runExtraQuery(hostOnly, mainIp, "java", kJavaDefaultPort, "extra_java_a");
    } else {
        const SrvInfo& srv = *dnsInfo.srv;
        if (reqPort != kBedrockDefaultPort)
            co_await run.runExtraQuery(srv.srvTarget, srv.srvTargetIp, "bedrock", kBedrockDefaultPort,
                                       "extra_bedrock_srv_dest");
        if (reqPort != kJavaDefaultPort && srv.srvPort != kJavaDefaultPort)
            co_await run.runExtraQuery(srv.srvTarget, srv.srvTargetIp, "java", kJavaDefaultPort,
                                       "extra_java_srv_dest");
        if (classification == Classification::domainSrvAndA && dnsInfo.a) {
            const AInfo& a = *dnsInfo.a;
            co_await run.runExtraQuery(a.aDomain, a.aIp, "java", kJavaDefaultPort, "a_domain");
            if (reqPort != kBedrockDefaultPort)
                co_await run.runExtraQuery(a.aDomain, a.aIp, "bedrock", kBedrockDefaultPort, "extra_bedrock_a");
        }
    }

    for (std::size_t i = 0; i < run.queries.size(); ++i) run.queries[i].id = static_cast<std::int64_t>(i + 1);
    resp.classification = classification;
    resp.dns = std::move(dnsInfo);
    resp.queries = std::move(run.queries);
    resp.errors = std::move(run.errorsList);
    co_return resp;
}

}  // namespace strovik
