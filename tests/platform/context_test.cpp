#include "platform/context.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <optional>

namespace strovik {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// A long wait on a timer stands in for a socket operation: both stop with
// operation_aborted when cancelled.
asio::awaitable<Result<std::tuple<boost::system::error_code>>> longWait(const Context& ctx, asio::steady_timer& t,
                                                                       Clock::duration d) {
    t.expires_after(d);
    co_return co_await boundedOn(ctx, t, t.async_wait(asio::as_tuple(asio::use_awaitable)));
}

template <class T>
T runSync(asio::io_context& ioc, asio::awaitable<T> op) {
    std::optional<T> out;
    asio::co_spawn(ioc, [&]() -> asio::awaitable<void> { out.emplace(co_await std::move(op)); }, asio::detached);
    ioc.run();
    ioc.restart();
    return std::move(*out);
}

TEST(BoundedOn, OperationFinishingFirstKeepsItsResult) {
    asio::io_context ioc;
    asio::steady_timer t(ioc);
    auto ctx = Context::withTimeout(10s);
    auto r = runSync(ioc, longWait(ctx, t, 1ms));
    ASSERT_TRUE(r);
    EXPECT_FALSE(std::get<0>(*r));
}

TEST(BoundedOn, DeadlineAndCancellationEndTheOperation) {
    asio::io_context ioc;
    asio::steady_timer t(ioc);

    auto expiring = Context::withTimeout(20ms);
    auto late = runSync(ioc, longWait(expiring, t, 1h));
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error().text(), "context deadline exceeded");

    auto signal = std::make_shared<CancelSignal>();
    auto cancelable = Context::withTimeout(1h, signal);
    asio::steady_timer raiser(ioc, 20ms);
    raiser.async_wait([&](auto) { signal->raise(); });
    auto gone = runSync(ioc, longWait(cancelable, t, 1h));
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().text(), "context canceled");

    // A context that has already ended starts nothing.
    auto again = runSync(ioc, longWait(cancelable, t, 1ms));
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().text(), "context canceled");
}

TEST(CancelSignal, TellsEveryAttachedGuardAndForgetsEndedOnes) {
    asio::io_context ioc;
    asio::steady_timer a(ioc), b(ioc), c(ioc);
    CancelSignal signal;
    std::optional<Watchdog> ended(std::in_place, c, Clock::time_point::max(), &signal);
    Watchdog outer(a, Clock::time_point::max(), &signal);
    Watchdog inner(b, Clock::time_point::max(), &signal);
    ended.reset();  // must be unlinked, or raising would touch freed memory
    signal.raise();
    EXPECT_TRUE(outer.tripped());
    EXPECT_TRUE(inner.tripped());

    // A guard made after the raise is tripped from the start.
    Watchdog late(c, Clock::time_point::max(), &signal);
    EXPECT_TRUE(late.tripped());
}

TEST(Watchdog, ExpiryQueuedBehindItsEndIsHarmless) {
    asio::io_context ioc;
    auto target = std::make_unique<asio::steady_timer>(ioc);
    {
        Watchdog w(*target, Clock::now() - 1ms);
        // The expiry handler is queued but has not run; the guard ends first.
    }
    target.reset();
    EXPECT_NO_THROW(ioc.run());
}

}  // namespace
}  // namespace strovik
