/*
 * Checks the limits that keep replies from using up memory and file descriptors. A budget is a
 * shared counter with a ceiling; a buffer reserves from it before growing and gives the bytes back
 * when it is destroyed. The budget is tried alone, then from several threads, then through a
 * buffer. The descriptor tests work out a connection cap from the open file limit and tell a local
 * shortage from other socket errors.
 */
#include "platform/descriptors.hpp"
#include "platform/reply_budget.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <limits>
#include <thread>
#include <vector>

namespace strovik {
namespace {

TEST(ReplyBudget, ReservesUpToTheLimitExactlyAndNeverPast) {
    ReplyBudget b(100);
    EXPECT_TRUE(b.tryReserve(60));
    // 60 + 41 is one past the limit, while 60 + 40 below lands on it exactly.
    EXPECT_FALSE(b.tryReserve(41));
    EXPECT_EQ(b.held(), 60u);  // a refusal takes nothing
    EXPECT_TRUE(b.tryReserve(40));
    EXPECT_FALSE(b.tryReserve(1));
    b.release(100);
    EXPECT_EQ(b.held(), 0u);
    // A request that would wrap the counter around is refused, not granted.
    EXPECT_FALSE(b.tryReserve(std::numeric_limits<std::size_t>::max()));
    EXPECT_TRUE(b.tryReserve(1));
    EXPECT_FALSE(b.tryReserve(std::numeric_limits<std::size_t>::max() - 1));
    b.release(1);
}

// Several threads take and give back thirds of the budget: at no moment may
// more than three thirds be out, however the threads interleave.
TEST(ReplyBudget, ConcurrentReservationsNeverPassTheLimit) {
    constexpr std::size_t kThird = 1000;
    ReplyBudget b(3 * kThird);
    std::atomic<int> out{0}, most{0}, granted{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 20000; ++i) {
                // A refusal is expected when three thirds are out; the thread just tries again in
                // its next round.
                if (!b.tryReserve(kThird)) continue;
                // Counted after reserving and uncounted before releasing, so out never exceeds
                // what is really reserved. With the release first, another thread could reserve
                // and count itself too early, and show 4 on a correct budget.
                const int now = ++out;
                int seen = most.load();
                // Raises the maximum without a lock: a failed exchange reloads seen, and the loop
                // ends once the stored value is at least now.
                while (now > seen && !most.compare_exchange_weak(seen, now)) {
                }
                ++granted;
                --out;
                b.release(kThird);
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_LE(most.load(), 3);
    EXPECT_GT(granted.load(), 0);
    EXPECT_EQ(b.held(), 0u);
}

TEST(BudgetedBuffer, ChargesEveryGrowthAndGivesAllBackWhenFreed) {
    ReplyBudget b(1000);
    {
        BudgetedBuffer buf(&b);
        // grow returns an error or nothing, so false means it succeeded.
        ASSERT_FALSE(buf.grow(100));
        EXPECT_EQ(b.held(), 100u);
        // Bytes written to space() count as filled only after commit, and only filled bytes are
        // checked after the move.
        std::memcpy(buf.space().data(), "abc", 3);
        buf.commit(3);

        // Moving to 400 bytes holds old and new at once: 500 fit.
        ASSERT_FALSE(buf.grow(400));
        EXPECT_EQ(b.held(), 400u);
        EXPECT_EQ(buf.capacity(), 400u);
        ASSERT_EQ(buf.size(), 3u);
        EXPECT_EQ(std::memcmp(buf.filled().data(), "abc", 3), 0);

        // 400 held + 700 new passes 1000, although 700 alone would fit.
        auto err = buf.grow(700);
        ASSERT_TRUE(err);
        EXPECT_EQ(err->text(), "reply memory budget exhausted");
        EXPECT_EQ(buf.capacity(), 400u);
        EXPECT_EQ(b.held(), 400u);
        EXPECT_EQ(std::memcmp(buf.filled().data(), "abc", 3), 0);

        ASSERT_FALSE(buf.grow(300));  // not a growth: nothing changes
        EXPECT_EQ(b.held(), 400u);
    }
    // Read outside the inner scope, so the buffer's destructor has already run.
    EXPECT_EQ(b.held(), 0u);
}

TEST(BudgetedBuffer, WithoutABudgetGrowsFreely) {
    BudgetedBuffer buf(nullptr);
    ASSERT_FALSE(buf.grow(1 << 20));
    EXPECT_EQ(buf.capacity(), 1u << 20);
}

// With 1024 open files, 64 are set aside and the rest is shared out by 4, giving 240 connections.
// The result is held between 1 and the ceiling, so even an unknown limit leaves one connection.
TEST(Descriptors, ConnectionCapLeavesEveryRunItsSockets) {
    struct Case {
        const char* name;
        std::uint64_t openFiles;
        std::size_t ceiling;
        std::size_t cap;
    };
    const Case cases[] = {
        {"usual soft limit", 1024, 20000, (1024 - 64) / 4},
        {"exactly the reserve", 64, 20000, 1},
        {"below the reserve", 10, 20000, 1},
        {"unknown limit", 0, 20000, 1},
        {"large hard limit meets the ceiling", 1048576, 20000, 20000},
        {"unlimited", std::numeric_limits<std::uint64_t>::max(), 20000, 20000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t cap = connectionCapFor(c.openFiles, c.ceiling);
        EXPECT_EQ(cap, c.cap);
        // At or below the reserve the minimum of one connection cannot fit the limit, so those
        // rows skip this check.
        if (c.openFiles > kReservedDescriptors) {
            EXPECT_LE(cap * kDescriptorsPerRequest + kReservedDescriptors, c.openFiles);
        }
    }
}

// EMFILE is the process's own limit and ENFILE the system's. A refused connection or a lack of
// buffer space must not be reported as a descriptor shortage.
TEST(Descriptors, OnlyTheServicesOwnLackCounts) {
    using boost::system::error_code;
    using boost::system::system_category;
    EXPECT_TRUE(isOutOfDescriptors(error_code(EMFILE, system_category())));
    EXPECT_TRUE(isOutOfDescriptors(error_code(ENFILE, system_category())));
    EXPECT_FALSE(isOutOfDescriptors(error_code(ECONNREFUSED, system_category())));
    EXPECT_FALSE(isOutOfDescriptors(error_code(ENOBUFS, system_category())));
    EXPECT_FALSE(isOutOfDescriptors(error_code()));

    // The new error has a short fixed text and keeps the detailed one as its cause.
    Error e = outOfDescriptorsError(Error("dial tcp 127.0.0.1:25565: socket: too many open files"));
    EXPECT_EQ(e.text(), "service out of file descriptors");
    ASSERT_NE(e.cause(), nullptr);
    EXPECT_EQ(e.cause()->text(), "dial tcp 127.0.0.1:25565: socket: too many open files");
}

}  // namespace
}  // namespace strovik
