#include "service/result_cache.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>

namespace strovik {

namespace asio = boost::asio;

// One request waiting on a run: its timer is armed on the request's own
// executor, and the run's end wakes it by cancelling the timer there.
struct ResultCache::Waiter {
    explicit Waiter(const asio::any_io_executor& ex) : timer(ex) {}
    asio::steady_timer timer;
};

struct ResultCache::Flight {
    std::string key;
    asio::any_io_executor executor;  // the run's own strand (or the one I/O executor)
    std::shared_ptr<CancelSignal> cancel = std::make_shared<CancelSignal>();
    Context ctx;
    RunBody run;
    std::optional<RunAdmission::Ticket> place;

    // Guarded by the cache's lock.
    std::vector<std::shared_ptr<Waiter>> waiters;
    bool ended = false;      // the run returned (or threw)
    bool abandoned = false;  // every waiter left before the end: canceled, never kept
    Body body;               // set when the run returned an answer
};

namespace {

// A run must not share the strand of the connection that happened to start
// it: with several I/O threads it gets a strand of its own.
asio::any_io_executor flightExecutor(const asio::any_io_executor& ex) {
    if (ex.target<asio::strand<asio::io_context::executor_type>>() == nullptr) return ex;
    auto& ioc = static_cast<asio::io_context&>(asio::query(ex, asio::execution::context));
    return asio::make_strand(ioc);
}

}  // namespace

std::optional<ResultCache::Hit> ResultCache::find(const std::string& key, Clock::time_point now) {
    std::lock_guard lock(mu_);
    return findLocked(key, now);
}

std::optional<ResultCache::Hit> ResultCache::findLocked(const std::string& key, Clock::time_point now) {
    auto it = index_.find(key);
    if (it == index_.end()) return std::nullopt;
    const Entry& e = *it->second;
    const auto age = now - e.finishedAt;
    if (age >= settings_.ttl) {
        eraseLocked(it->second);
        return std::nullopt;
    }
    return Hit{e.body, std::max(age, Clock::duration::zero())};
}

void ResultCache::store(const std::string& key, Body body, Clock::time_point finishedAt, Clock::time_point now) {
    std::lock_guard lock(mu_);
    storeLocked(key, std::move(body), finishedAt, now);
}

void ResultCache::storeLocked(const std::string& key, Body body, Clock::time_point finishedAt,
                              Clock::time_point now) {
    const std::size_t cost = body->size() + kEntryOverheadBytes;
    if (auto it = index_.find(key); it != index_.end()) eraseLocked(it->second);
    if (cost > settings_.maxBytes || settings_.maxEntries == 0) return;
    // Answers are stored in the order their runs finished and all live
    // equally long, so the expired ones are always at the front.
    while (!order_.empty() && now - order_.front().finishedAt >= settings_.ttl) dropFrontLocked();
    while (!order_.empty() && (order_.size() >= settings_.maxEntries || bytes_ + cost > settings_.maxBytes))
        dropFrontLocked();
    order_.push_back(Entry{key, std::move(body), finishedAt, cost});
    index_[key] = std::prev(order_.end());
    bytes_ += cost;
}

void ResultCache::dropFrontLocked() { eraseLocked(order_.begin()); }

void ResultCache::eraseLocked(std::list<Entry>::iterator it) {
    bytes_ -= it->cost;
    index_.erase(it->key);
    order_.erase(it);
}

std::size_t ResultCache::entries() const {
    std::lock_guard lock(mu_);
    return order_.size();
}

std::size_t ResultCache::bytes() const {
    std::lock_guard lock(mu_);
    return bytes_;
}

ResultCache::Join ResultCache::join(const std::string& key, const Context& ctx, const asio::any_io_executor& executor,
                                    const Admit& admit, RunBody run) {
    Join j;
    std::shared_ptr<Flight> started;
    {
        // A run's end moves its answer into the cache under this same lock,
        // so a request sees either the run or its answer, never neither.
        std::lock_guard lock(mu_);
        if ((j.hit = findLocked(key, Clock::now()))) return j;
        auto it = flights_.find(key);
        if (it != flights_.end()) {
            j.flight = it->second;
        } else {
            std::optional<RunAdmission::Ticket> place;
            if (auto verdict = admit(place); verdict != RunAdmission::Verdict::admitted) {
                j.refused = verdict;
                return j;
            }
            started = std::make_shared<Flight>();
            started->key = key;
            started->executor = flightExecutor(executor);
            started->ctx = Context{ctx.deadline, started->cancel, ctx.replyBudget};
            started->run = std::move(run);
            started->place.emplace(std::move(*place));
            flights_.emplace(key, started);
            j.flight = started;
        }
        j.waiter = std::make_shared<Waiter>(executor);
        j.flight->waiters.push_back(j.waiter);
    }
    if (started) asio::co_spawn(started->executor, runFlight(shared_from_this(), started), asio::detached);
    return j;
}

asio::awaitable<void> ResultCache::runFlight(std::shared_ptr<ResultCache> self, std::shared_ptr<Flight> f) {
    Body body;
    try {
        std::string rendered = co_await f->run(f->ctx);
        body = std::make_shared<const std::string>(std::move(rendered));
    } catch (const std::exception&) {
        // Nothing to share: each waiter falls back on an answer of its own.
    }
    const auto finishedAt = Clock::now();
    std::vector<std::shared_ptr<Waiter>> waiters;
    {
        std::lock_guard lock(self->mu_);
        f->ended = true;
        f->body = body;
        if (auto it = self->flights_.find(f->key); it != self->flights_.end() && it->second == f)
            self->flights_.erase(it);
        if (body && !f->abandoned) self->storeLocked(f->key, body, finishedAt, finishedAt);
        waiters.swap(f->waiters);
    }
    // The place is given back before anyone hears the answer: a waiter on
    // another thread may answer its client at once, and that client's next
    // request must find the place free.
    f->place.reset();
    for (auto& w : waiters) asio::post(w->timer.get_executor(), [w] { w->timer.cancel(); });
}

asio::awaitable<void> ResultCache::wait(const Join& j, const Context& ctx, Body& out) {
    Waiter& w = *j.waiter;
    Flight& f = *j.flight;
    struct Wake final : CancelSignal::Listener {
        explicit Wake(Waiter& waiter) : w(waiter) {}
        Waiter& w;
        void onCancel() override { w.timer.cancel(); }
    } wake(w);
    struct Detach {
        const Context& c;
        Wake* l;
        ~Detach() {
            if (c.cancel) c.cancel->detach(l);
        }
    } detach{ctx, &wake};
    if (ctx.cancel) ctx.cancel->attach(&wake);
    if (!ctx.canceled()) {
        const auto until = ctx.deadline >= Clock::time_point::max() - kFlightGrace ? Clock::time_point::max()
                                                                                  : ctx.deadline + kFlightGrace;
        w.timer.expires_at(until);
        co_await w.timer.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    bool cancelRun = false;
    {
        std::lock_guard lock(mu_);
        if (f.ended) {
            out = f.body;
            co_return;
        }
        auto it = std::find(f.waiters.begin(), f.waiters.end(), j.waiter);
        if (it != f.waiters.end()) f.waiters.erase(it);
        if (f.waiters.empty() && !f.abandoned) {
            // Nobody is left to answer: a request from now on starts afresh.
            f.abandoned = true;
            cancelRun = true;
            if (auto fit = flights_.find(f.key); fit != flights_.end() && fit->second == j.flight)
                flights_.erase(fit);
        }
    }
    if (cancelRun) asio::post(f.executor, [flight = j.flight] { flight->cancel->raise(); });
}

}  // namespace strovik
