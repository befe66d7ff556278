#include "service/status_run.hpp"

#include "game/mc_bedrock.hpp"
#include "game/mc_java.hpp"
#include "game/mc_query.hpp"
#include "platform/net.hpp"
#include "platform/text.hpp"
#include "records/identity.hpp"
#include "records/masking.hpp"
#include "service/classify.hpp"
#include "service/icon_link.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <exception>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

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

// Runs every step at once on the caller's executor and resumes the caller
// when the last has ended; the first exception a step threw is rethrown.
// The first step runs in the caller's own coroutine, the others each in
// one spawned on the executor: a spawn costs a frame and a trip through
// the scheduler, and a run waiting on a silent server keeps its frames. A
// parallel group would do it too, at the price of a cancellation signal
// and result slots per step that a run has no use for (its steps end by
// their deadlines and the run's own cancel signal).
asio::awaitable<void> runTogether(std::vector<asio::awaitable<void>> steps) {
    if (steps.empty()) co_return;
    const auto ex = co_await asio::this_coro::executor;
    struct Join {
        struct Resume {
            virtual ~Resume() = default;
            virtual void post() = 0;
        };
        std::size_t pending;
        std::exception_ptr failure;
        std::unique_ptr<Resume> resume;  // set when the caller waits for the others
    };
    const auto join = std::make_shared<Join>(Join{steps.size() - 1, nullptr, nullptr});
    // Each step's end is handled on `ex`, one at a time.
    for (std::size_t i = 1; i < steps.size(); ++i) {
        asio::co_spawn(ex, std::move(steps[i]), [join](std::exception_ptr e) {
            if (e && !join->failure) join->failure = e;
            if (--join->pending == 0 && join->resume) std::exchange(join->resume, nullptr)->post();
        });
    }
    std::exception_ptr first;
    try {
        co_await std::move(steps.front());
    } catch (...) {
        // The others still use the run's state: wait for them first.
        first = std::current_exception();
    }
    if (join->pending != 0) {
        co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
            [&](auto resume) {
                using Handler = decltype(resume);
                struct ResumeWith final : Join::Resume {
                    ResumeWith(Handler h, asio::any_io_executor e) : handler(std::move(h)), ex(std::move(e)) {}
                    void post() override { asio::post(ex, std::move(handler)); }
                    Handler handler;
                    asio::any_io_executor ex;
                };
                join->resume = std::make_unique<ResumeWith>(std::move(resume), ex);
            },
            asio::use_awaitable);
    }
    if (first) std::rethrow_exception(first);
    if (join->failure) std::rethrow_exception(join->failure);
}

// One query of a run: its target, decided before anything is sent, and the
// outcome it brings. The texts are views of the run's own values (its
// address, its DNS facts), which outlive every query.
struct Target {
    std::string_view type;
    std::string_view host;
    std::string_view ip;
    std::int64_t port = 0;
    std::string_view source;
    // Made when the query ends: a query that waits holds no record.
    std::unique_ptr<QueryOutcome> outcome;
    // The GS4 query that follows a successful status exchange, when asked
    // for (port 0: none), and why it failed.
    std::int64_t queryPort = 0;
    std::optional<Error> queryErr;
    // The shared icon store failed to save this target's favicon.
    std::optional<Error> iconErr;
};

// A port-80 probe and the flag of the answer it sets.
struct Probe {
    std::string_view host;
    std::string_view ip;
    bool* open;
};

// The values of one run, shared by its steps. Its queries and probes go out
// together; each writes only its own Target or flag, and all of them run on
// the run's executor, one step at a time.
struct Run {
    const App& app;
    const Context& ctx;
    std::string uuid;
    std::vector<Target> targets;  // the main query first, then the others in table order
    std::vector<Probe> probes;

    void addTarget(std::string_view host, std::string_view ip, std::string_view type, std::int64_t port,
                   std::string_view source) {
        targets.emplace_back(type, host, ip, port, source);
    }

    // An additional target, unless it lacks an address or repeats one of
    // `seen`.
    void addExtra(std::set<std::string>& seen, std::string_view host, std::string_view ip, std::string_view type,
                  std::int64_t port, std::string_view source) {
        if (host.empty() || ip.empty()) return;
        if (!seen.insert(seenKey(host, type, port)).second) return;
        addTarget(host, ip, type, port, source);
    }

    // Not a coroutine itself: the status client's frame is the only one a
    // query waiting on a silent server keeps, unless the GS4 query follows.
    asio::awaitable<void> query(Target& t) {
        const auto ip = parseIp(t.ip);
        if (t.type != "java")
            return queryBedrockStatusInto(t.outcome, ctx, app.querySettings, app.proxies.get(), t.host, ip, t.port);
        if (t.queryPort == 0 || !ip)
            return queryJavaStatusInto(t.outcome, ctx, app.querySettings, app.proxies.get(), t.host, ip, t.port);
        return queryJavaThenGs4(t, *ip);
    }

    asio::awaitable<void> queryJavaThenGs4(Target& t, asio::ip::address ip) {
        co_await queryJavaStatusInto(t.outcome, ctx, app.querySettings, app.proxies.get(), t.host, ip, t.port);
        // A server that did not answer its status would not answer this either.
        if (!t.outcome->err) co_await queryGs4(t, ip);
    }

    // A frame of its own, made only when the query is asked for, so that
    // its outcome takes no room in every other query's frame.
    asio::awaitable<void> queryGs4(Target& t, asio::ip::address ip) {
        Gs4Outcome gs4;
        co_await queryGs4Into(gs4, ctx, app.querySettings, app.proxies.get(), ip, t.queryPort);
        if (gs4.stat) applyGs4Stat(t.outcome->result, *gs4.stat);
        else t.queryErr = std::move(gs4.err);
    }

    asio::awaitable<void> probe(const Probe& p) {
        *p.open = co_await checkHttp80(ctx, app.cfg, app.proxies.get(), p.host, p.ip);
    }

    // Runs every probe and query at once and waits for all of them. The
    // favicons are stored afterwards in table order, so that two new icons
    // of one run get their versions in that order; a failed query's error is
    // masked here, for every client alike.
    asio::awaitable<void> runAll() {
        std::vector<asio::awaitable<void>> steps;
        steps.reserve(probes.size() + targets.size());
        // The main query first: it runs in this coroutine's own frame.
        if (!targets.empty()) steps.push_back(query(targets.front()));
        for (const Probe& p : probes) steps.push_back(probe(p));
        for (std::size_t i = 1; i < targets.size(); ++i) steps.push_back(query(targets[i]));
        co_await runTogether(std::move(steps));
        for (Target& t : targets) {
            QueryOutcome& o = *t.outcome;
            if (app.metrics) app.metrics->countQuery(t.type, o.err ? &*o.err : nullptr);
            if (t.type == "java") t.iconErr = co_await linkIcon(o, ctx, app.iconDb.get(), uuid);
            o.result.source = std::string(t.source);
            if (o.err) o.result.error = sanitizeErrorMessage(&*o.err);
        }
    }
};

// An answer whose main query could not even start: its one failed query
// and the error. A plain function, so that the result it builds is not one
// more slot in the run's coroutine frame, which every run in flight holds.
void earlyAnswer(ApiResponse& resp, Classification cls, DnsInfo dns, std::string_view source, std::string_view type,
                 std::string_view host, std::int64_t port, std::string message) {
    QueryResult only;
    only.id = 1;
    only.source = std::string(source);
    only.type = std::string(type);
    only.host = std::string(host);
    only.port = port;
    only.success = false;
    only.error = message;
    resp.classification = cls;
    resp.dns = std::move(dns);
    resp.queries.push_back(std::move(only));
    resp.errors.push_back(std::move(message));
}

// The answer when the input host has no address.
void noAddressAnswer(ApiResponse& resp, Classification cls, const std::string& host, std::string_view type,
                     std::int64_t port, const Error& err) {
    auto a = std::make_shared<AInfo>();
    a->aDomain = host;
    a->cDomain = "n/a";
    earlyAnswer(resp, cls, DnsInfo{nullptr, std::move(a)}, "input_addr", type, host, port,
                "addr_only dns A lookup failed: " + sanitizeErrorMessage(&err));
}

}  // namespace

namespace {

// The input's host and port, as the request gives them.
struct InputAddress {
    std::string host;  // without port or brackets
    std::int64_t port = 0;
    std::optional<asio::ip::address> ip;  // when the host is an address literal
};

InputAddress parseInputAddress(const RequestPayload& req) {
    InputAddress in;
    std::string rawAddr(trimSpace(req.addr));
    in.host = rawAddr;
    std::int64_t portFromAddr = 0;
    if (rawAddr.find(':') != std::string::npos) {
        if (auto hp = splitHostPort(rawAddr)) {
            in.host = std::move(hp->host);
            portFromAddr = parseInt64(hp->port).value_or(0);
        }
    }
    if (auto literal = bracketedIp(in.host)) in.host = std::move(*literal);
    const std::int64_t defaultPort = req.type == "bedrock" ? kBedrockDefaultPort : kJavaDefaultPort;
    in.port = defaultPort;
    if (req.port) in.port = *req.port;
    else if (portFromAddr > 0) in.port = portFromAddr;
    in.ip = parseIp(in.host);
    return in;
}

// Classification, for Java Edition domains only, with the port-80 probes of
// the addresses found (made beside the queries, not before them). Its own
// frame, gone before the queries go out.
asio::awaitable<void> classifyInput(Run& run, const InputAddress& in, DnsInfo& dns, Classification& cls) {
    DomainInfo info = co_await lookupDomainInfo(run.ctx, *run.app.dnsResolver, in.host);
    dns.srv = std::move(info.srv);
    dns.a = std::move(info.a);
    cls = info.classification;
    if (SrvInfo* srv = dns.srv.get()) run.probes.push_back({srv->srvTarget, srv->srvTargetIp, &srv->srv80PortOpen});
    if (AInfo* a = dns.a.get()) run.probes.push_back({a->aDomain, a->aIp, &a->a80PortOpen});
}

// The A lookup of an address-only host that is no literal: its first
// address, or the answer's error line written into `resp`.
asio::awaitable<void> lookupInput(const Run& run, const InputAddress& in, std::optional<asio::ip::address>& ip,
                                  ApiResponse& resp) {
    auto addrs = co_await run.app.dnsResolver->lookupA(run.ctx, in.host);
    if (addrs && !addrs->empty()) {
        ip = addrs->front();
        co_return;
    }
    noAddressAnswer(resp, Classification::addrOnly, in.host, resp.input.type, in.port,
                    addrs ? Error("no such host") : addrs.error());
}

// The main query of a run.
struct MainTarget {
    std::string host, type, source, ip;
    std::int64_t port = 0;
};

// Decides every target of the run before anything is sent: the main query,
// then the additional targets (the other edition and default port on each
// host learned). A plain function, so that what it works with is not held
// in the frame of a run that waits. `main` and `dns` must outlive the run's
// queries, whose targets are views of them.
void planTargets(Run& run, const RequestPayload& req, const InputAddress& in, Classification cls,
                 const DnsInfo& dns, const MainTarget& main) {
    // Walked twice: once to make room for every target at once (one
    // allocation, and no growth of the table moves the targets already in
    // it), then to add them. For a domain the room may exceed what is
    // added, when two of its hosts are one.
    auto forEachExtra = [&](auto&& add) {
        if (cls == Classification::addrOnly) {
            // Here main.ip is the text of the input host's address.
            if (in.port != kBedrockDefaultPort)
                add(in.host, main.ip, "bedrock", kBedrockDefaultPort, "extra_bedrock_a");
            if (in.port != kJavaDefaultPort) add(in.host, main.ip, "java", kJavaDefaultPort, "extra_java_a");
        } else {
            const SrvInfo& srv = *dns.srv;
            if (in.port != kBedrockDefaultPort)
                add(srv.srvTarget, srv.srvTargetIp, "bedrock", kBedrockDefaultPort, "extra_bedrock_srv_dest");
            if (in.port != kJavaDefaultPort && srv.srvPort != kJavaDefaultPort)
                add(srv.srvTarget, srv.srvTargetIp, "java", kJavaDefaultPort, "extra_java_srv_dest");
            if (cls == Classification::domainSrvAndA && dns.a) {
                const AInfo& a = *dns.a;
                add(a.aDomain, a.aIp, "java", kJavaDefaultPort, "a_domain");
                if (in.port != kBedrockDefaultPort)
                    add(a.aDomain, a.aIp, "bedrock", kBedrockDefaultPort, "extra_bedrock_a");
            }
        }
    };
    std::size_t slots = 1;
    forEachExtra([&](auto&&...) { ++slots; });
    run.targets.reserve(slots);

    // Main query: its result always comes first. The targets already
    // chosen are needed only while choosing.
    std::set<std::string> seen;
    seen.insert(seenKey(main.host, main.type, main.port));
    run.addTarget(main.host, main.ip, main.type, main.port, main.source);
    if (req.query && main.type == "java") run.targets.front().queryPort = req.queryPort.value_or(main.port);
    forEachExtra([&](std::string_view host, std::string_view ip, std::string_view type, std::int64_t port,
                     std::string_view source) { run.addExtra(seen, host, ip, type, port, source); });
}

// The answer in table order, numbered; a failed additional target is
// reported among the errors only.
void assembleAnswer(ApiResponse& resp, Run& run, Classification cls, DnsInfo dns) {
    std::vector<QueryResult> queries;
    std::vector<std::string> errors;
    queries.reserve(run.targets.size());
    for (std::size_t i = 0; i < run.targets.size(); ++i) {
        Target& t = run.targets[i];
        QueryOutcome& o = *t.outcome;
        if (o.err) errors.push_back(labelledError(t.source, t.type, t.port, *o.err));
        if (t.queryErr) errors.push_back(labelledError("query", t.type, t.queryPort, *t.queryErr));
        if (t.iconErr) errors.push_back("icon save failed: " + sanitizeErrorMessage(&*t.iconErr));
        if (i == 0 || !o.err) queries.push_back(std::move(o.result));
    }
    for (std::size_t i = 0; i < queries.size(); ++i) queries[i].id = static_cast<std::int64_t>(i + 1);
    resp.classification = cls;
    resp.dns = std::move(dns);
    resp.queries = std::move(queries);
    resp.errors = std::move(errors);
}

}  // namespace

// The run's frame holds only what its queries need while they wait: the
// run's state, the input, the DNS facts and the main target, which the
// targets are views of. Lookups have frames of their own, and everything
// else is done in plain functions.
asio::awaitable<void> runStatusInto(ApiResponse& resp, const App& app, const Context& ctx, const RequestPayload& req) {
    const Metrics::RunTimer timer = app.metrics ? app.metrics->timeRun() : Metrics::RunTimer();
    Run run{app, ctx, computeTavrenUuid(req), {}, {}};
    resp.input = req;
    resp.tavrenServerUuid = run.uuid;
    const InputAddress in = parseInputAddress(req);
    std::optional<asio::ip::address> ip = in.ip;

    DnsInfo dnsInfo;
    Classification classification = Classification::addrOnly;
    if (!ip && req.type == "java") co_await classifyInput(run, in, dnsInfo, classification);
    if (classification == Classification::addrOnly && dnsInfo.a && dnsInfo.a->exists && !ip &&
        !dnsInfo.a->aIp.empty()) {
        ip = parseIp(dnsInfo.a->aIp);
    }

    MainTarget main;
    if (classification == Classification::addrOnly) {
        if (!ip) {
            co_await lookupInput(run, in, ip, resp);
            if (!ip) co_return;
        }
        std::string ipStr = ipText(*ip);
        if (!dnsInfo.a) {
            auto a = std::make_shared<AInfo>();
            a->exists = true;
            a->aDomain = in.host;
            a->aIp = ipStr;
            a->cDomain = "n/a";
            run.probes.push_back({a->aDomain, a->aIp, &a->a80PortOpen});
            dnsInfo.a = std::move(a);
        }
        main = MainTarget{in.host, req.type, "input_addr", std::move(ipStr), in.port};
    } else {
        if (!dnsInfo.srv || dnsInfo.srv->srvTargetIp.empty()) {
            co_await run.runAll();  // the probes alone
            earlyAnswer(resp, classification, std::move(dnsInfo), "srv", "java", in.host, 0,
                        "srv target missing for domain");
            co_return;
        }
        main = MainTarget{dnsInfo.srv->srvTarget, "java", "srv", dnsInfo.srv->srvTargetIp, dnsInfo.srv->srvPort};
    }
    planTargets(run, req, in, classification, dnsInfo, main);
    co_await run.runAll();
    assembleAnswer(resp, run, classification, std::move(dnsInfo));
}

}  // namespace strovik
