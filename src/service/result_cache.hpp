// The status endpoint's answers, finished and under way: a finished answer is
// reused for the same request until it is RESULT_CACHE_SECONDS old, and
// identical requests that arrive while its run is under way wait on that one
// run instead of starting their own.
//
// One instance, owned by the route table, holds all of this under one lock;
// the I/O threads only take it for a few map operations, never across a wait.
#pragma once

#include "platform/context.hpp"
#include "service/run_admission.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

namespace strovik {

struct ResultCacheSettings {
    Clock::duration ttl{};
    std::size_t maxEntries = 0;
    std::size_t maxBytes = 0;
};

class ResultCache : public std::enable_shared_from_this<ResultCache> {
    struct Flight;
    struct Waiter;

public:
    // What one stored answer costs beside its body: the key (an addr is at
    // most 300 bytes) and the bookkeeping of the list and the index.
    static constexpr std::size_t kEntryOverheadBytes = 512;
    // How long a waiter waits past its own deadline for the shared run, which
    // ends at the deadline of the request that started it (never later than
    // any waiter's) but needs a moment to write its answer.
    static constexpr Clock::duration kFlightGrace = std::chrono::milliseconds(500);

    using Body = std::shared_ptr<const std::string>;
    // The run behind a flight: the rendered answer of one status run under
    // the flight's own context.
    using RunBody = std::function<boost::asio::awaitable<std::string>(const Context&)>;
    // Takes a run-admission place for a run about to start.
    using Admit = std::function<RunAdmission::Verdict(std::optional<RunAdmission::Ticket>&)>;

    explicit ResultCache(ResultCacheSettings settings) : settings_(settings) {}

    struct Hit {
        Body body;
        Clock::duration age{};
    };
    // A fresh answer for `key`; an expired one met here is dropped.
    std::optional<Hit> find(const std::string& key, Clock::time_point now);
    // Keeps `body` as the answer for `key`, evicting the oldest answers (and
    // any expired one at the front) until both bounds hold. A body that
    // alone passes the byte bound is not kept.
    void store(const std::string& key, Body body, Clock::time_point finishedAt, Clock::time_point now);
    std::size_t entries() const;
    std::size_t bytes() const;

    // The way one request gets its answer.
    struct Join {
        std::optional<Hit> hit;                           // served from the cache
        std::optional<RunAdmission::Verdict> refused;     // no answer and no run: the admission said no
        std::shared_ptr<Waiter> waiter;                   // else: wait on a run with `wait`
        std::shared_ptr<Flight> flight;
    };
    // Looks `key` up, joins the run under way for it, or starts one (which
    // alone takes a run-admission place, held until the run ends) on
    // `executor`'s io_context. `run` is called only when a run starts and
    // must own what it uses. `ctx` gives the deadline of a started run and
    // its reply budget; the run gets a cancel signal of its own.
    Join join(const std::string& key, const Context& ctx, const boost::asio::any_io_executor& executor,
              const Admit& admit, RunBody run);

    // Waits on the run `j` joined, up to the request's deadline (plus a
    // short grace) or until its client leaves; the run's answer, or null.
    // The last waiter to leave a run that has not finished cancels it, and
    // its answer is never kept. Runs on the request's own executor.
    boost::asio::awaitable<void> wait(const Join& j, const Context& ctx, Body& out);

    const ResultCacheSettings& settings() const noexcept { return settings_; }

private:
    struct Entry {
        std::string key;
        Body body;
        Clock::time_point finishedAt;
        std::size_t cost = 0;
    };

    std::optional<Hit> findLocked(const std::string& key, Clock::time_point now);
    void storeLocked(const std::string& key, Body body, Clock::time_point finishedAt, Clock::time_point now);
    void dropFrontLocked();
    void eraseLocked(std::list<Entry>::iterator it);
    static boost::asio::awaitable<void> runFlight(std::shared_ptr<ResultCache> self, std::shared_ptr<Flight> f);

    const ResultCacheSettings settings_;
    mutable std::mutex mu_;
    std::list<Entry> order_;  // insertion order, oldest first
    std::unordered_map<std::string, std::list<Entry>::iterator> index_;
    std::size_t bytes_ = 0;
    std::unordered_map<std::string, std::shared_ptr<Flight>> flights_;
};

}  // namespace strovik
