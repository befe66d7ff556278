/*
 * Checks that RunAdmission keeps two limits at once, one on all runs in flight and one per client
 * address, and that ending a ticket gives both places back. An admitted call fills the caller's
 * optional, and resetting it or letting it go out of scope ends the run. The first tests step
 * through fixed sequences; the last has eight threads share one object while atomic counters
 * record the highest numbers seen.
 */
#include "service/run_admission.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <thread>
#include <vector>

namespace strovik {
namespace {

namespace ip = boost::asio::ip;
using Verdict = RunAdmission::Verdict;

TEST(RunAdmission, RefusesBeyondEachLimitAndGivesPlacesBack) {
    RunAdmission a(3, 2);
    const auto one = ip::make_address("127.0.0.1"), two = ip::make_address("127.0.0.2");
    std::optional<RunAdmission::Ticket> t1, t2, t3, t4, t5;
    EXPECT_EQ(a.admit(one, t1), Verdict::admitted);
    EXPECT_EQ(a.admit(one, t2), Verdict::admitted);
    EXPECT_EQ(a.admit(one, t3), Verdict::tooManyFromClient);
    EXPECT_FALSE(t3);
    EXPECT_EQ(a.admit(two, t3), Verdict::admitted);
    // Client two holds one ticket, below its share of 2, so the refusal comes from the total: 2 +
    // 1 = 3.
    EXPECT_EQ(a.admit(two, t4), Verdict::tooManyInFlight);
    EXPECT_FALSE(t4);
    // A refusal for the whole service takes no place from the client either.
    t3.reset();
    EXPECT_EQ(a.admit(two, t4), Verdict::admitted);
    EXPECT_EQ(a.inFlight(), 3u);
    EXPECT_EQ(a.admit(one, t3), Verdict::tooManyFromClient);  // over its share while the service is full
    EXPECT_EQ(a.admit(two, t5), Verdict::tooManyInFlight);

    t1.reset();
    t2.reset();
    EXPECT_EQ(a.clientsCounted(), 1u);  // one's entry went at zero
    t4.reset();
    EXPECT_EQ(a.inFlight(), 0u);
    EXPECT_EQ(a.clientsCounted(), 0u);
}

TEST(RunAdmission, AMappedIPv4ClientIsTheSameClient) {
    RunAdmission a(10, 1);
    std::optional<RunAdmission::Ticket> t1, t2;
    EXPECT_EQ(a.admit(ip::make_address("127.0.0.1"), t1), Verdict::admitted);
    // The IPv4-mapped IPv6 form counts against the same entry, whose limit of 1 is already used
    // up.
    EXPECT_EQ(a.admit(ip::make_address("::ffff:127.0.0.1"), t2), Verdict::tooManyFromClient);
}

TEST(RunAdmission, WithoutAPerClientLimitNoClientIsCounted) {
    // A per-client limit of 0 means none: one address may take both places, and only the total
    // refuses its third run.
    RunAdmission a(2, 0);
    std::optional<RunAdmission::Ticket> t1, t2, t3;
    const auto one = ip::make_address("127.0.0.1");
    EXPECT_EQ(a.admit(one, t1), Verdict::admitted);
    EXPECT_EQ(a.admit(one, t2), Verdict::admitted);
    EXPECT_EQ(a.admit(one, t3), Verdict::tooManyInFlight);
    EXPECT_EQ(a.clientsCounted(), 0u);
}

// Threads standing in for I/O threads admit and end runs at random: the
// number of runs holding a ticket never passes either limit, and every
// place and entry is given back at the end.
TEST(RunAdmission, CountsStayExactAcrossThreads) {
    constexpr std::size_t kMax = 5, kPerClient = 2;
    RunAdmission a(kMax, kPerClient);
    const ip::address clients[] = {ip::make_address("127.0.0.1"), ip::make_address("127.0.0.2"),
                                   ip::make_address("127.0.0.3"), ip::make_address("::1")};
    std::atomic<int> holding{0}, mostHolding{0}, admitted{0};
    std::atomic<int> perClient[4] = {};
    std::atomic<int> mostPerClient{0};
    auto raise = [](std::atomic<int>& most, int now) {
        int seen = most.load();
        // A failed exchange reloads `seen`, so the loop ends once `now` is stored or another
        // thread has stored a value at least as high.
        while (now > seen && !most.compare_exchange_weak(seen, now)) {
        }
    };
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 20000; ++i) {
                const int c = (i + t) % 4;
                std::optional<RunAdmission::Ticket> ticket;
                if (a.admit(clients[c], ticket) != Verdict::admitted) continue;
                ++admitted;
                raise(mostHolding, ++holding);
                raise(mostPerClient, ++perClient[c]);
                // The counters drop before `ticket` is destroyed at the end of the iteration. The
                // other way round, another thread could be admitted while this run was still
                // counted, and the recorded maximum could pass a limit that was kept.
                --perClient[c];
                --holding;
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_LE(mostHolding.load(), static_cast<int>(kMax));
    EXPECT_LE(mostPerClient.load(), static_cast<int>(kPerClient));
    EXPECT_GT(admitted.load(), 0);
    EXPECT_EQ(a.inFlight(), 0u);
    EXPECT_EQ(a.clientsCounted(), 0u);
}

}  // namespace
}  // namespace strovik
