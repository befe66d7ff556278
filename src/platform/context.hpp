// The request context: one deadline for every wait of a status run, and a
// cancellation flag raised when the run's client goes away.
#pragma once

#include "platform/result.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/as_tuple.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <type_traits>
#include <variant>

namespace strovik {

using Clock = std::chrono::steady_clock;

// Raised once by the owner of a run when its client disconnects. It wakes the
// watchdog of the operation in flight, so the run stops waiting at once.
// All users of one CancelSignal run on the same strand.
class CancelSignal {
public:
    bool raised() const noexcept { return raised_; }
    void raise() {
        raised_ = true;
        if (watchdog_) watchdog_->cancel();
    }
    // The watchdog currently guarding the run's operation, or null.
    void attach(boost::asio::steady_timer* t) noexcept { watchdog_ = t; }
    void detach(boost::asio::steady_timer* t) noexcept {
        if (watchdog_ == t) watchdog_ = nullptr;
    }

private:
    bool raised_ = false;
    boost::asio::steady_timer* watchdog_ = nullptr;
};

struct Context {
    Clock::time_point deadline = Clock::time_point::max();
    std::shared_ptr<CancelSignal> cancel;  // may be null: nobody can cancel

    static Context withTimeout(Clock::duration d, std::shared_ptr<CancelSignal> c = nullptr) {
        return Context{Clock::now() + d, std::move(c)};
    }
    bool canceled() const noexcept { return cancel && cancel->raised(); }
    bool expired() const noexcept { return Clock::now() >= deadline; }
    bool done() const noexcept { return canceled() || expired(); }
    // The error of an ended context; cancellation wins over the deadline.
    Error err() const {
        return canceled() ? Error("context canceled") : Error("context deadline exceeded");
    }
};

namespace detail {
// Waits until the context ends (deadline or cancellation); never returns early otherwise.
inline boost::asio::awaitable<void> contextWatchdog(const Context& ctx) {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
    if (ctx.cancel) ctx.cancel->attach(&timer);
    struct Detach {
        const Context& c;
        boost::asio::steady_timer* t;
        ~Detach() {
            if (c.cancel) c.cancel->detach(t);
        }
    } detach{ctx, &timer};
    if (ctx.canceled()) co_return;
    timer.expires_at(ctx.deadline);
    co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
}
}  // namespace detail

// Runs `op` bounded by the context: when the deadline passes or the run is
// canceled first, `op` is cancelled (its socket operations abort) and the
// context's error is returned instead. A context that has already ended
// fails at once without starting `op`.
template <class T>
boost::asio::awaitable<Result<T>> bounded(const Context& ctx, boost::asio::awaitable<T> op) {
    using namespace boost::asio::experimental::awaitable_operators;
    if (ctx.done()) co_return ctx.err();
    auto v = co_await (std::move(op) || detail::contextWatchdog(ctx));
    if (v.index() == 1) co_return ctx.err();
    if constexpr (std::is_void_v<T>) {
        co_return Result<void>();
    } else {
        co_return std::move(std::get<0>(v));
    }
}

}  // namespace strovik
