// The process's metrics for Prometheus: what the service counts itself (HTTP
// answers, status runs, queries, the result cache) and what the libraries
// below it keep in their own atomics (DNS exchanges, icon saves, proxy
// health, the reply budget), read when /metrics is scraped.
#pragma once

#include "platform/http_server.hpp"
#include "platform/result.hpp"

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace prometheus {
class Counter;
class Gauge;
struct MetricFamily;
}  // namespace prometheus

namespace strovik {

struct App;

// The outcome label of one game-server query, from the kind of its error
// (never its text): "success", "timeout", "refused", "protocol_error",
// "denied_target" or "other".
std::string_view queryOutcomeOf(const Error* err) noexcept;

class Metrics {
public:
    // The upper bounds of the run duration buckets, in seconds.
    static constexpr std::array<double, 13> kRunBuckets = {0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1,
                                                           0.25,  0.5,    1,     2.5,  5,    10};

    // Reads the app's libraries at scrape time; `app` outlives this.
    explicit Metrics(const App& app);
    ~Metrics();
    Metrics(const Metrics&) = delete;
    Metrics& operator=(const Metrics&) = delete;

    // The route label of each entry of the table the server is given, by
    // its pattern; called once, before serving.
    void nameRoutes(const std::vector<Route>& routes);

    // The hot path: atomic adds only, no lock, no lookup.
    void countRequest(int route, unsigned status) noexcept;
    void countQuery(std::string_view edition, const Error* err) noexcept;
    void countCacheLookup(bool hit) noexcept;

    // A status run from start to end: in flight while it lives, its
    // duration observed when it ends.
    class RunTimer {
    public:
        RunTimer() = default;
        explicit RunTimer(Metrics* m);
        RunTimer(RunTimer&& o) noexcept : m_(std::exchange(o.m_, nullptr)), start_(o.start_) {}
        RunTimer& operator=(RunTimer&&) = delete;
        ~RunTimer();

    private:
        Metrics* m_ = nullptr;
        std::chrono::steady_clock::time_point start_;
    };
    RunTimer timeRun() { return RunTimer(this); }

    // Every family in the Prometheus text format (version 0.0.4).
    std::string scrape() const;

private:
    static constexpr std::size_t kRouteLabels = 7;
    static constexpr unsigned kFirstStatus = 100;
    static constexpr unsigned kStatusSlots = 500;  // 100 to 599

    struct Registry;
    void endRun(std::chrono::steady_clock::duration d) noexcept;
    // The families read from atomics, the service's own and the libraries'.
    std::vector<prometheus::MetricFamily> mirrored() const;

    const App& app_;
    std::unique_ptr<Registry> registry_;
    // Looked up once here, so counting never takes the family's lock.
    std::array<std::array<prometheus::Counter*, 6>, 2> queries_{};  // [java, bedrock][outcome]
    prometheus::Counter* cacheHits_ = nullptr;
    prometheus::Counter* cacheMisses_ = nullptr;
    prometheus::Gauge* runsInFlight_ = nullptr;

    std::vector<std::uint8_t> routeLabels_;  // by route index
    std::array<std::array<std::atomic<std::uint64_t>, kStatusSlots>, kRouteLabels> requests_{};
    std::array<std::atomic<std::uint64_t>, kRunBuckets.size() + 1> runBuckets_{};  // the last one: +Inf
    std::atomic<std::uint64_t> runNanos_{0};
};

// GET or HEAD /metrics: the scrape, never cached; any other method 405.
Route metricsRoute(const Metrics& metrics);

}  // namespace strovik
