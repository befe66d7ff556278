#include "service/status_run.hpp"

#include "game/mc_bedrock.hpp"
#include "game/mc_java.hpp"
#include "platform/net.hpp"
#include "platform/text.hpp"
#include "resolve/classify.hpp"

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
std::optional<std::string> bracketedIP(std::string_view host) {
    if (host.size() < 2 || host.front() != '[' || host.back() != ']') return std::nullopt;
    host = host.substr(1, host.size() - 2);
    if (!parseIP(host)) return std::nullopt;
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

    // Not a coroutine: the query's own frame is the only one that waits, and
    // its record lands in `slot` instead of travelling up by value.
    asio::awaitable<void> perform(std::string_view type, std::string_view host, std::string_view ipStr,
                                  std::int64_t port) {
        slot = QueryOutcome();
        auto ip = parseIP(ipStr);
        if (type == "java") {
            return queryJavaStatusInto(slot, ctx, app.cfg, app.iconDB.get(), app.proxies.get(), uuid, host, ip,
                                       port);
        }
        return queryBedrockStatusInto(slot, ctx, app.cfg, app.proxies.get(), host, ip, port);
    }

    asio::awaitable<void> runExtraQuery(std::string_view host, std::string_view ipStr, std::string_view type,
                                        std::int64_t port, std::string_view source) {
        if (host.empty() || ipStr.empty()) co_return;
        if (!seen.insert(seenKey(host, type, port)).second) co_return;
        co_await perform(type, host, ipStr, port);
        slot.result.Source = std::string(source);
        if (slot.err) {
            errorsList.push_back(labelledError(source, type, port, *slot.err));
        } else {
            queries.push_back(std::move(slot.result));
        }
    }
};

APIResponse earlyAnswer(APIResponse resp, Classification cls, DNSInfo dns, QueryResult only, std::string message) {
    only.ID = 1;
    only.Success = false;
    only.Error = message;
    resp.Classification = std::move(cls);
    resp.DNS = std::move(dns);
    resp.Queries.push_back(std::move(only));
    resp.Errors.push_back(std::move(message));
    return resp;
}

}  // namespace

asio::awaitable<APIResponse> runStatus(const App& app, const Context& ctx, const RequestPayload& req) {
    Run run{app, ctx, req, computeTavrenUUID(req), {}, {}, {}, {}};
    APIResponse resp;
    resp.Input = req;
    resp.TavrenServerUUID = run.uuid;

    // Address and port.
    std::string rawAddr(trimSpace(req.Addr));
    std::string hostOnly = rawAddr;
    std::int64_t portFromAddr = 0;
    if (rawAddr.find(':') != std::string::npos) {
        if (auto hp = splitHostPort(rawAddr)) {
            hostOnly = std::move(hp->host);
            portFromAddr = parseInt64(hp->port).value_or(0);
        }
    }
    if (auto literal = bracketedIP(hostOnly)) hostOnly = std::move(*literal);
    const std::int64_t defaultPort = req.Type == "bedrock" ? kBedrockDefaultPort : kJavaDefaultPort;
    std::int64_t reqPort = defaultPort;
    if (req.Port) reqPort = *req.Port;
    else if (portFromAddr > 0) reqPort = portFromAddr;
    auto ip = parseIP(hostOnly);

    // Classification, for Java Edition domains only.
    DNSInfo dnsInfo;
    Classification classification(kAddrOnly);
    if (!ip && req.Type == "java") {
        DomainInfo info = co_await resolveDomainInfo(ctx, app.cfg, *app.dnsResolver, app.proxies.get(), hostOnly);
        dnsInfo.SRV = std::move(info.SRV);
        dnsInfo.A = std::move(info.A);
        classification = std::move(info.classification);
    }
    if (classification == kAddrOnly && dnsInfo.A && dnsInfo.A->Exists && !ip && !dnsInfo.A->AIP.empty()) {
        ip = parseIP(dnsInfo.A->AIP);
    }

    std::string mainHost, mainType, mainSource;
    std::string mainIP;
    std::int64_t mainPort = 0;
    if (classification == kAddrOnly) {
        if (!ip) {
            auto addrs = co_await app.dnsResolver->LookupA(ctx, hostOnly);
            if (!addrs || addrs->empty()) {
                Error err = addrs ? Error("no such host") : addrs.error();
                std::string message = "addr_only dns A lookup failed: " + sanitizeErrorMessage(&err);
                auto a = std::make_shared<AInfo>();
                a->ADomain = hostOnly;
                a->CDomain = "n/a";
                QueryResult only;
                only.Source = "input_addr";
                only.Type = req.Type;
                only.Host = hostOnly;
                only.Port = reqPort;
                co_return earlyAnswer(std::move(resp), classification, DNSInfo{nullptr, std::move(a)},
                                      std::move(only), std::move(message));
            }
            ip = addrs->front();
        }
        std::string ipStr = ipText(*ip);
        if (!dnsInfo.A) {
            auto a = std::make_shared<AInfo>();
            a->Exists = true;
            a->ADomain = hostOnly;
            a->AIP = ipStr;
            a->CDomain = "n/a";
            a->A80PortOpen = co_await checkHTTP80(ctx, app.cfg, app.proxies.get(), hostOnly, ipStr);
            dnsInfo.A = std::move(a);
        }
        mainHost = hostOnly;
        mainIP = std::move(ipStr);
        mainType = req.Type;
        mainPort = reqPort;
        mainSource = "input_addr";
    } else {
        if (!dnsInfo.SRV || dnsInfo.SRV->SRVTargetIP.empty()) {
            QueryResult only;
            only.Source = "srv";
            only.Type = "java";
            only.Host = hostOnly;
            co_return earlyAnswer(std::move(resp), classification, std::move(dnsInfo), std::move(only),
                                  "srv target missing for domain");
        }
        mainHost = dnsInfo.SRV->SRVTarget;
        mainIP = dnsInfo.SRV->SRVTargetIP;
        mainType = "java";
        mainPort = dnsInfo.SRV->SRVPort;
        mainSource = "srv";
    }

    // Main query: its result always comes first.
    run.seen.insert(seenKey(mainHost, mainType, mainPort));
    co_await run.perform(mainType, mainHost, mainIP, mainPort);
    run.slot.result.Source = mainSource;
    if (run.slot.err) run.errorsList.push_back(labelledError(mainSource, mainType, mainPort, *run.slot.err));
    run.queries.push_back(std::move(run.slot.result));

    // Additional targets: the other edition and default port on each host learned.
    if (classification == kAddrOnly) {
        // Here mainIP is the text of the input host's address.
        if (reqPort != kBedrockDefaultPort)
            co_await run.runExtraQuery(hostOnly, mainIP, "bedrock", kBedrockDefaultPort, "extra_bedrock_a");
        if (reqPort != kJavaDefaultPort)
            co_await run.runExtraQuery(hostOnly, mainIP, "java", kJavaDefaultPort, "extra_java_a");
    } else {
        const SRVInfo& srv = *dnsInfo.SRV;
        if (reqPort != kBedrockDefaultPort)
            co_await run.runExtraQuery(srv.SRVTarget, srv.SRVTargetIP, "bedrock", kBedrockDefaultPort,
                                       "extra_bedrock_srv_dest");
        if (reqPort != kJavaDefaultPort && srv.SRVPort != kJavaDefaultPort)
            co_await run.runExtraQuery(srv.SRVTarget, srv.SRVTargetIP, "java", kJavaDefaultPort,
                                       "extra_java_srv_dest");
        if (classification == kDomainSRVAndA && dnsInfo.A) {
            const AInfo& a = *dnsInfo.A;
            co_await run.runExtraQuery(a.ADomain, a.AIP, "java", kJavaDefaultPort, "a_domain");
            if (reqPort != kBedrockDefaultPort)
                co_await run.runExtraQuery(a.ADomain, a.AIP, "bedrock", kBedrockDefaultPort, "extra_bedrock_a");
        }
    }

    for (std::size_t i = 0; i < run.queries.size(); ++i) run.queries[i].ID = static_cast<std::int64_t>(i + 1);
    resp.Classification = std::move(classification);
    resp.DNS = std::move(dnsInfo);
    resp.Queries = std::move(run.queries);
    resp.Errors = std::move(run.errorsList);
    co_return resp;
}

}  // namespace strovik
