/*
 * Counts what the service does and renders it, with state read from other parts, as Prometheus
 * text. Queries, cache lookups and runs in flight live in a prometheus registry, while HTTP
 * answers and run durations are plain atomics in Metrics. The constructor registers the series and
 * keeps pointers to them, and nameRoutes must fill the label table before countRequest can tell
 * routes apart. On a scrape, the registry's families are joined with those mirrored() builds from
 * the atomics and from the App's resolver, icon store, proxies and reply budget.
 */
#include "service/metrics.hpp"

#include "service/app.hpp"

#include <prometheus/counter.h>
#include <prometheus/gauge.h>
#include <prometheus/metric_family.h>
#include <prometheus/registry.h>
#include <prometheus/text_serializer.h>

#include <boost/beast/http/field.hpp>

#include <limits>

namespace strovik {

namespace asio = boost::asio;

namespace {

// A position in this list is the label number given by routeLabelOf and the row in requests_. The
// order must therefore agree with kKnown and kOtherRoute, and the length with kRouteLabels.
constexpr std::array<std::string_view, 7> kRouteNames = {"status", "icons", "healthz", "readyz", "metrics", "ui", "other"};
constexpr std::uint8_t kOtherRoute = 6;
// The order fixes the second index of queries_. "other" has to stay last, since indexOf falls back
// to the last entry.
constexpr std::array<std::string_view, 6> kQueryOutcomes = {"success", "timeout", "refused",
                                                            "protocol_error", "denied_target", "other"};
// The order fixes the first index of queries_; countQuery relies on bedrock being 1.
constexpr std::array<std::string_view, 2> kEditions = {"java", "bedrock"};

std::size_t indexOf(std::string_view outcome) {
    for (std::size_t i = 0; i < kQueryOutcomes.size(); ++i) {
        if (kQueryOutcomes[i] == outcome) return i;
    }
    return kQueryOutcomes.size() - 1;
}

// Compares the pattern a route was registered with, not a request path, so an exact match is
// enough. A route missing from the table is counted as "other", which keeps the set of label
// values fixed.
std::uint8_t routeLabelOf(std::string_view pattern) {
    static constexpr std::pair<std::string_view, std::uint8_t> kKnown[] = {
        {"/mc/status", 0}, {"/iconcache/", 1}, {"/healthz", 2}, {"/readyz", 3}, {"/metrics", 4}, {"/ui/", 5}};
    for (const auto& [p, label] : kKnown) {
        if (p == pattern) return label;
    }
    return kOtherRoute;
}

prometheus::MetricFamily family(std::string name, std::string help, prometheus::MetricType type) {
    prometheus::MetricFamily f;
    f.name = std::move(name);
    f.help = std::move(help);
    f.type = type;
    return f;
}

// A ClientMetric has a member for each metric kind, and the serializer reads the one named by the
// family's type. The gauge flag must agree with that type, or the sample would show as 0.
prometheus::ClientMetric sample(double value, std::vector<prometheus::ClientMetric::Label> labels, bool gauge) {
    prometheus::ClientMetric m;
    m.label = std::move(labels);
    if (gauge) m.gauge.value = value;
    else m.counter.value = value;
    return m;
}

// Prometheus values are doubles, so counts are exact up to 2^53 and rounded beyond that.
prometheus::ClientMetric counterSample(std::uint64_t value, std::vector<prometheus::ClientMetric::Label> labels) {
    return sample(static_cast<double>(value), std::move(labels), false);
}

prometheus::ClientMetric gaugeSample(double value) { return sample(value, {}, true); }

}  // namespace

std::string_view queryOutcomeOf(const Error* err) noexcept {
    if (err == nullptr) return "success";
    // Each code is listed and there is no default, so a compiler that warns about unhandled
    // enumerators can point here when a new code is added.
    switch (err->code()) {
        case ErrorCode::timedOut: return "timeout";
        case ErrorCode::refused: return "refused";
        // A peer that closes before its answer is complete did not follow the protocol.
        case ErrorCode::malformedReply:
        case ErrorCode::endOfStream: return "protocol_error";
        case ErrorCode::targetNotAllowed: return "denied_target";
        case ErrorCode::other:
        case ErrorCode::canceled:
        case ErrorCode::budgetExhausted:
        case ErrorCode::outOfDescriptors:
        case ErrorCode::storeUnavailable: break;
    }
    return "other";
}

// Defined here so that the header needs no prometheus registry type.
struct Metrics::Registry {
    std::shared_ptr<prometheus::Registry> registry = std::make_shared<prometheus::Registry>();
};

Metrics::Metrics(const App& app) : app_(app), registry_(std::make_unique<Registry>()) {
    auto& reg = *registry_->registry;
    auto& queries = prometheus::BuildCounter()
                        .Name("strovik_queries_total")
                        .Help("Game-server queries by edition and outcome.")
                        .Register(reg);
    // Creates all 2 x 6 = 12 series at once, so each is exported as 0 before its first query. It
    // also means countQuery finds no null pointer.
    for (std::size_t e = 0; e < kEditions.size(); ++e) {
        for (std::size_t o = 0; o < kQueryOutcomes.size(); ++o) {
            queries_[e][o] =
                &queries.Add({{"edition", std::string(kEditions[e])}, {"outcome", std::string(kQueryOutcomes[o])}});
        }
    }
    runsInFlight_ = &prometheus::BuildGauge()
                         .Name("strovik_status_runs_in_flight")
                         .Help("Status runs under way.")
                         .Register(reg)
                         .Add({});
    // Only a cache that exists has hits and misses to tell.
    if (app_.cfg.resultCacheSeconds > 0) {
        cacheHits_ = &prometheus::BuildCounter()
                          .Name("strovik_result_cache_hits_total")
                          .Help("Status requests answered from the result cache.")
                          .Register(reg)
                          .Add({});
        cacheMisses_ = &prometheus::BuildCounter()
                            .Name("strovik_result_cache_misses_total")
                            .Help("Status requests the result cache had no answer for (a run was started or joined).")
                            .Register(reg)
                            .Add({});
    }
}

// Must be defined where Registry is complete, because the unique_ptr deletes it here.
Metrics::~Metrics() = default;

void Metrics::nameRoutes(const std::vector<Route>& routes) {
    routeLabels_.clear();
    // Labels are stored in the order of the table, since countRequest looks them up by the
    // server's route index.
    for (const Route& r : routes) routeLabels_.push_back(routeLabelOf(r.pattern));
}

void Metrics::countRequest(int route, unsigned status) noexcept {
    // Codes outside 100 to 599 have no slot and are dropped. Within the range, 404 lands in slot
    // 304 and 599 in the last one, 499.
    if (status < kFirstStatus || status >= kFirstStatus + kStatusSlots) return;
    // A negative index, or one past the table, counts as "other". Before nameRoutes has run the
    // table is empty, so every request would.
    const std::uint8_t label = route >= 0 && static_cast<std::size_t>(route) < routeLabels_.size()
                                   ? routeLabels_[static_cast<std::size_t>(route)]
                                   : kOtherRoute;
    // Relaxed order is enough, as the counter stands alone and no other data is published through
    // it.
    requests_[label][status - kFirstStatus].fetch_add(1, std::memory_order_relaxed);
}

void Metrics::countQuery(std::string_view edition, const Error* err) noexcept {
    // Any edition text other than "bedrock" is counted as java.
    const std::size_t e = edition == "bedrock" ? 1 : 0;
    queries_[e][indexOf(queryOutcomeOf(err))]->Increment();
}

void Metrics::countCacheLookup(bool hit) noexcept {
    // Both pointers stay null when the result cache is turned off, and the lookup is then not
    // counted.
    prometheus::Counter* c = hit ? cacheHits_ : cacheMisses_;
    if (c != nullptr) c->Increment();
}

Metrics::RunTimer::RunTimer(Metrics* m) : m_(m), start_(std::chrono::steady_clock::now()) {
    // A null Metrics gives a timer that measures nothing, so callers without metrics need no
    // separate path.
    if (m_ != nullptr) m_->runsInFlight_->Increment();
}

Metrics::RunTimer::~RunTimer() {
    // Moving a timer sets its source to null, so a run handed from one timer to another is still
    // ended exactly once.
    if (m_ == nullptr) return;
    m_->runsInFlight_->Decrement();
    m_->endRun(std::chrono::steady_clock::now() - start_);
}

void Metrics::endRun(std::chrono::steady_clock::duration d) noexcept {
    const double seconds = std::chrono::duration<double>(d).count();
    // Finds the first bound not below the duration: 0.03 s passes 0.025 and stops at 0.05, index
    // 5. A run of exactly 0.025 s stays at index 4, as Prometheus bounds are inclusive. Anything
    // above 10 s runs off the end to index 13, the extra +Inf slot.
    std::size_t b = 0;
    while (b < kRunBuckets.size() && seconds > kRunBuckets[b]) ++b;
    runBuckets_[b].fetch_add(1, std::memory_order_relaxed);
    // The sum is kept in whole nanoseconds, so it can be added with one integer operation;
    // mirrored() turns it into seconds.
    runNanos_.fetch_add(static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count()),
                        std::memory_order_relaxed);
}

std::vector<prometheus::MetricFamily> Metrics::mirrored() const {
    using prometheus::MetricType;
    std::vector<prometheus::MetricFamily> out;

    auto http = family("strovik_http_requests_total", "HTTP requests answered, by route and status code.",
                       MetricType::Counter);
    for (std::size_t r = 0; r < kRouteLabels; ++r) {
        for (unsigned s = 0; s < kStatusSlots; ++s) {
            const std::uint64_t n = requests_[r][s].load(std::memory_order_relaxed);
            // Of the 7 x 500 possible pairs only those that have occurred are written, which keeps
            // the scrape short. A series first appears with its first answer.
            if (n == 0) continue;
            http.metric.push_back(
                counterSample(n, {{"code", std::to_string(s + kFirstStatus)}, {"route", std::string(kRouteNames[r])}}));
        }
    }
    out.push_back(std::move(http));

    // The count is the buckets' sum, so that a scrape during a run's end
    // still sees count and +Inf agree.
    auto runs = family("strovik_status_run_duration_seconds", "Duration of status runs.", MetricType::Histogram);
    prometheus::ClientMetric h;
    std::uint64_t cumulative = 0;
    for (std::size_t b = 0; b < runBuckets_.size(); ++b) {
        // endRun adds to one bucket only, while Prometheus expects each bucket to include the
        // smaller ones. Stored counts of 2, 0 and 3 are thus reported as 2, 2 and 5.
        cumulative += runBuckets_[b].load(std::memory_order_relaxed);
        prometheus::ClientMetric::Bucket bucket;
        bucket.cumulative_count = cumulative;
        bucket.upper_bound = b < kRunBuckets.size() ? kRunBuckets[b] : std::numeric_limits<double>::infinity();
        h.histogram.bucket.push_back(bucket);
    }
    h.histogram.sample_count = cumulative;
    // Loaded apart from the buckets, so during a run's end the sum may differ from the count by
    // that run.
    h.histogram.sample_sum = static_cast<double>(runNanos_.load(std::memory_order_relaxed)) / 1e9;
    runs.metric.push_back(std::move(h));
    out.push_back(std::move(runs));

    if (app_.dnsResolver) {
        auto dns = family("strovik_dns_exchanges_total", "Exchanges with the DNS server, by transport and outcome.",
                          MetricType::Counter);
        const DnsStats& stats = app_.dnsResolver->stats();
        for (DnsTransport t : {DnsTransport::udp, DnsTransport::tcp}) {
            for (std::size_t o = 0; o < DnsStats::kOutcomes; ++o) {
                const auto outcome = static_cast<DnsStats::Outcome>(o);
                const std::uint64_t n = stats.exchanges(t, outcome);
                // The configured transport always shows; the other only if it was used.
                if (n == 0 && t != app_.cfg.dnsMode) continue;
                dns.metric.push_back(counterSample(n, {{"outcome", std::string(dnsOutcomeText(outcome))},
                                                       {"transport", std::string(dnsTransportText(t))}}));
            }
        }
        out.push_back(std::move(dns));
    }

    // Without an icon store the family is left out altogether; with one, all three outcomes are
    // written even at 0.
    if (app_.iconDb) {
        auto icons = family("strovik_icon_saves_total", "Favicon saves by outcome.", MetricType::Counter);
        const IconSaveStats& stats = app_.iconDb->stats();
        icons.metric.push_back(counterSample(stats.stored.load(std::memory_order_relaxed), {{"outcome", "stored"}}));
        icons.metric.push_back(counterSample(stats.known.load(std::memory_order_relaxed), {{"outcome", "known"}}));
        icons.metric.push_back(counterSample(stats.failed.load(std::memory_order_relaxed), {{"outcome", "failed"}}));
        out.push_back(std::move(icons));
    }

    if (app_.proxies) {
        // One call supplies both gauges, so the healthy and the resting proxies are counted at the
        // same moment.
        const ProxyHealth health = app_.proxies->health(std::chrono::steady_clock::now());
        auto healthy = family("strovik_proxies_healthy", "Proxies of the list in use.", MetricType::Gauge);
        healthy.metric.push_back(gaugeSample(static_cast<double>(health.healthy)));
        out.push_back(std::move(healthy));
        auto blacklisted =
            family("strovik_proxies_blacklisted", "Proxies of the list resting after a failure.", MetricType::Gauge);
        blacklisted.metric.push_back(gaugeSample(static_cast<double>(health.blacklisted)));
        out.push_back(std::move(blacklisted));
    }

    // Written only when a reply budget exists. Usage and limit are separate gauges, so a dashboard
    // can work out the share in use.
    if (app_.replyBudget) {
        auto used = family("strovik_reply_budget_used_bytes", "Bytes of game-server replies held now.",
                           MetricType::Gauge);
        used.metric.push_back(gaugeSample(static_cast<double>(app_.replyBudget->held())));
        out.push_back(std::move(used));
        auto limit = family("strovik_reply_budget_limit_bytes", "Bytes of game-server replies that may be held at once.",
                            MetricType::Gauge);
        limit.metric.push_back(gaugeSample(static_cast<double>(app_.replyBudget->limit())));
        out.push_back(std::move(limit));
    }
    return out;
}

std::string Metrics::scrape() const {
    std::vector<prometheus::MetricFamily> families = registry_->registry->Collect();
    // The two sources must not share a family name, or the text would declare the same metric
    // twice.
    for (auto& f : mirrored()) families.push_back(std::move(f));
    return prometheus::TextSerializer().Serialize(families);
}

Route metricsRoute(const Metrics& metrics) {
    // The handler holds only a reference, so the Metrics object has to outlive the route.
    return {"/metrics", [&metrics](HttpExchange& ex) -> asio::awaitable<http::message_generator> {
                const auto& req = ex.request();
                if (auto refusal = readOnlyRefusal(req)) co_return std::move(*refusal);
                http::response<http::string_body> res{http::status::ok, req.version()};
                res.set(http::field::content_type, "text/plain; version=0.0.4; charset=utf-8");
                // Each scrape is about its own moment.
                res.set(http::field::cache_control, "no-store");
                // Runs without suspending, so the thread serving this request is busy until the
                // whole text is built.
                res.body() = metrics.scrape();
                res.keep_alive(req.keep_alive());
                co_return finish(std::move(res), req);
            }};
}

}  // namespace strovik
