// The request context: one deadline for every wait of a status run, a
// cancellation flag raised when the run's client goes away, and the memory
// budget its replies are charged to.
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

// Raised once by the owner of a run when its client disconnects. It wakes
// every watchdog guarding an operation of the run, so the run stops waiting
// at once. All users of one CancelSignal run on the same strand.
class CancelSignal {
public:
    // Told when the signal is raised; linked in place, so guarding an
    // operation allocates nothing, and nested guards are all told.
    class Listener {
    public:
        virtual void onCancel() = 0;

    protected:
        ~Listener() = default;

    private:
        friend class CancelSignal;
        Listener* prev_ = nullptr;
        Listener* next_ = nullptr;
    };

    CancelSignal() = default;
    CancelSignal(const CancelSignal&) = delete;
    CancelSignal& operator=(const CancelSignal&) = delete;

    bool raised() const noexcept { return raised_; }
    void raise() {
        if (raised_) return;
        raised_ = true;
        // A listener may detach itself (or others) while being told.
        while (Listener* l = head_) {
            detach(l);
            l->onCancel();
        }
    }
    void attach(Listener* l) noexcept {
        l->prev_ = nullptr;
        l->next_ = head_;
        if (head_) head_->prev_ = l;
        head_ = l;
    }
    void detach(Listener* l) noexcept {
        if (l->prev_) l->prev_->next_ = l->next_;
        else if (head_ == l) head_ = l->next_;
        else return;  // not attached
        if (l->next_) l->next_->prev_ = l->prev_;
        l->prev_ = l->next_ = nullptr;
    }

private:
    bool raised_ = false;
    Listener* head_ = nullptr;
};

class ReplyBudget;

struct Context {
    Clock::time_point deadline = Clock::time_point::max();
    std::shared_ptr<CancelSignal> cancel;  // may be null: nobody can cancel
    // The process's budget for the game servers' replies that the run holds;
    // null: not bounded.
    ReplyBudget* replyBudget = nullptr;

    static Context withTimeout(Clock::duration d, std::shared_ptr<CancelSignal> c = nullptr) {
        return Context{Clock::now() + d, std::move(c)};
    }
    bool canceled() const noexcept { return cancel && cancel->raised(); }
    bool expired() const noexcept { return Clock::now() >= deadline; }
    bool done() const noexcept { return canceled() || expired(); }
    // The error of an ended context; cancellation wins over the deadline.
    Error err() const {
        return canceled() ? Error(ErrorCode::canceled, "context canceled")
                          : Error(ErrorCode::timedOut, "context deadline exceeded");
    }
};

namespace detail {
// Waits until the context ends (deadline or cancellation); never returns early otherwise.
inline boost::asio::awaitable<void> contextWatchdog(const Context& ctx) {
    struct Wake final : CancelSignal::Listener {
        boost::asio::steady_timer timer;
        explicit Wake(const boost::asio::any_io_executor& ex) : timer(ex) {}
        void onCancel() override { timer.cancel(); }
    } wake(co_await boost::asio::this_coro::executor);
    if (ctx.cancel) ctx.cancel->attach(&wake);
    struct Detach {
        const Context& c;
        Wake* w;
        ~Detach() {
            if (c.cancel) c.cancel->detach(w);
        }
    } detach{ctx, &wake};
    if (ctx.canceled()) co_return;
    wake.timer.expires_at(ctx.deadline);
    co_await wake.timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
}
}  // namespace detail

// Cancels the operations of one object (a socket, a timer: anything with
// cancel()) when a time point passes or the run's client goes away, and
// remembers that it did. This is the cheap bound of the hot paths: one timer
// whose handler cancels the object, in place of racing two coroutines.
// Lives on the object's strand and must not outlive the object.
class Watchdog final : private CancelSignal::Listener {
public:
    template <class Cancellable>
    Watchdog(Cancellable& target, Clock::time_point at, CancelSignal* signal = nullptr)
        : state_(std::make_shared<State>(&target, [](void* t) { static_cast<Cancellable*>(t)->cancel(); })),
          timer_(target.get_executor()),
          signal_(signal) {
        if (signal_) {
            if (signal_->raised()) {
                state_->trip();
                signal_ = nullptr;
            } else {
                signal_->attach(this);
            }
        }
        if (at != Clock::time_point::max() && !state_->tripped) {
            timer_.expires_at(at);
            // The handler may run after this guard is gone (its expiry can
            // be queued already when the guard ends), so it holds the state,
            // not the guard.
            timer_.async_wait([s = state_](const boost::system::error_code& ec) {
                if (!ec) s->trip();
            });
        }
    }
    Watchdog(const Watchdog&) = delete;
    Watchdog& operator=(const Watchdog&) = delete;
    ~Watchdog() {
        state_->target = nullptr;
        if (signal_) signal_->detach(this);
    }

    // True once the time point passed or the run was canceled; operations
    // started from then on are refused by their callers.
    bool tripped() const noexcept { return state_->tripped; }

private:
    struct State {
        State(void* t, void (*c)(void*)) : target(t), cancel(c) {}
        void* target;
        void (*cancel)(void*);
        bool tripped = false;
        void trip() {
            if (target == nullptr || tripped) return;
            tripped = true;
            cancel(target);
        }
    };
    void onCancel() override {
        signal_ = nullptr;  // already detached by the signal
        state_->trip();
    }

    std::shared_ptr<State> state_;
    boost::asio::steady_timer timer_;
    CancelSignal* signal_;
};

// A Watchdog target for a run of several operations on one socket (composed
// reads and writes): closing the socket, rather than cancelling what is in
// flight, also fails every operation that starts after the bound has passed.
template <class Socket>
class CloseOnTrip {
public:
    explicit CloseOnTrip(Socket& s) noexcept : s_(s) {}
    auto get_executor() { return s_.get_executor(); }
    void cancel() {
        boost::system::error_code ignored;
        s_.close(ignored);
    }

private:
    Socket& s_;
};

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

// Runs `op`, an operation on `target` alone, bounded by the context like
// `bounded` but at the cost of one timer: when the context ends first, the
// target's operations are cancelled and the context's error is returned.
template <class Cancellable, class Op>
auto boundedOn(const Context& ctx, Cancellable& target, Op op)
    -> boost::asio::awaitable<Result<typename decltype(op)::value_type>> {
    if (ctx.done()) co_return ctx.err();
    Watchdog guard(target, ctx.deadline, ctx.cancel.get());
    auto v = co_await std::move(op);
    if (guard.tripped()) co_return ctx.err();
    co_return std::move(v);
}

}  // namespace strovik
