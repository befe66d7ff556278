#include "game/mc_java.hpp"
#include "platform/reply_budget.hpp"

#include "../support/fake_game_servers.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace strovik {
namespace {

using namespace std::chrono_literals;
using test::FakeJavaServer;
using test::JavaScript;

// A valid status document whose whole response packet (length prefix
// included) is exactly `total` bytes; the favicon text makes up the size.
std::string statusPacketOfSize(std::size_t total) {
    auto packetWith = [](std::size_t pad) {
        std::string json = R"({"version":{"name":"big","protocol":767},"players":{"max":1,"online":0},)"
                           R"("description":"big","favicon":"data:image/png;base64,)";
        json.append(pad, 'A');
        json.append(R"("})");
        return test::javaStatusPacket(json);
    };
    std::size_t pad = total;
    for (int i = 0; i < 8; ++i) {
        const std::size_t size = packetWith(pad).size();
        if (size == total) break;
        pad = pad + total - size;
    }
    std::string packet = packetWith(pad);
    if (packet.size() != total) throw std::runtime_error("no padding gives that size");
    return packet;
}

JavaScript whole(const std::string& packet) {
    JavaScript s;
    s.reply = {{packet, 0ms}};
    return s;
}

// All but the last bytes at once, the rest a while later: the reader holds
// nearly the whole reply while it waits.
JavaScript heldBack(const std::string& packet, std::chrono::milliseconds pause) {
    JavaScript s;
    s.reply = {{packet.substr(0, packet.size() - 16), 0ms}, {packet.substr(packet.size() - 16), pause}};
    return s;
}

// Runs the queries side by side on one thread and returns their outcomes.
std::vector<QueryOutcome> queryAll(const Context& ctx, const std::vector<const FakeJavaServer*>& servers) {
    QuerySettings cfg;
    boost::asio::io_context ioc;
    std::vector<std::unique_ptr<QueryOutcome>> slots(servers.size());
    for (std::size_t i = 0; i < servers.size(); ++i) {
        boost::asio::co_spawn(ioc, queryJavaStatusInto(slots[i], ctx, cfg, nullptr, "h", servers[i]->ip(),
                                                       servers[i]->port()),
                              boost::asio::detached);
    }
    ioc.run();
    std::vector<QueryOutcome> out;
    for (auto& slot : slots) out.push_back(std::move(*slot));
    return out;
}

TEST(JavaReplyBudget, AReplyPastTheBudgetFailsAndGivesEverythingBack) {
    const std::string packet = statusPacketOfSize(256 * 1024);
    struct Case {
        const char* name;
        std::size_t budget;
        bool fits;
    };
    const Case cases[] = {
        {"budget far below the reply", 64 * 1024, false},
        // The last growth holds the old half and the whole reply at once.
        {"budget just below the growth's peak", 384 * 1024 - 1, false},
        {"budget at the growth's peak", 384 * 1024, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeJavaServer server(whole(packet));
        ReplyBudget budget(c.budget);
        Context ctx = Context::withTimeout(10s);
        ctx.replyBudget = &budget;
        auto out = queryAll(ctx, {&server});
        if (c.fits) {
            EXPECT_FALSE(out[0].err) << out[0].err->text();
            EXPECT_TRUE(out[0].result.success);
            EXPECT_EQ(out[0].result.versionName, "big");
        } else {
            ASSERT_TRUE(out[0].err);
            EXPECT_EQ(out[0].err->text(), "reply memory budget exhausted");
            EXPECT_FALSE(out[0].result.success);
        }
        EXPECT_EQ(budget.held(), 0u);
    }
}

// A server that accepts and never answers: the wait for its first byte
// holds no buffer, so a burst of silent servers costs the budget nothing;
// a spent budget still fails at once, not at the end of the wait.
TEST(JavaReplyBudget, ASilentServerHoldsNoneOfItWhileWaited) {
    JavaScript silent;
    silent.closeAfterReply = false;
    {
        FakeJavaServer server(silent);
        ReplyBudget budget(1024 * 1024);
        Context ctx = Context::withTimeout(10s);
        ctx.replyBudget = &budget;
        boost::asio::io_context ioc;
        const QuerySettings cfg;
        std::unique_ptr<QueryOutcome> out;
        bool done = false;
        boost::asio::co_spawn(ioc, queryJavaStatusInto(out, ctx, cfg, nullptr, "h", server.ip(), server.port()),
                              [&](std::exception_ptr) { done = true; });
        ioc.run_for(300ms);
        ASSERT_FALSE(done);
        EXPECT_EQ(budget.held(), 0u);
        EXPECT_FALSE(out);  // the record is made when the query ends
        ioc.run();
        ASSERT_TRUE(out && out->err);
        EXPECT_NE(out->err->text().find("i/o timeout"), std::string::npos) << out->err->text();
    }
    {
        FakeJavaServer server(silent);
        ReplyBudget budget(100);  // less than a first read
        Context ctx = Context::withTimeout(10s);
        ctx.replyBudget = &budget;
        auto out = queryAll(ctx, {&server});
        ASSERT_TRUE(out[0].err);
        // Not the read's time-out: nothing was waited for.
        EXPECT_EQ(out[0].err->text(), "reply memory budget exhausted");
        EXPECT_EQ(budget.held(), 0u);
    }
}

TEST(JavaReplyBudget, TheLegacyPingsReplyIsChargedToo) {
    // A server older than 1.7 closes on the modern request and answers the
    // legacy ping with a kick of about 120 KiB.
    const std::string kick = test::legacyKick(std::u16string(60000, u'x') + u"§1§2");
    struct Case {
        const char* name;
        std::size_t budget;
        bool fits;
    };
    const Case cases[] = {
        {"budget far below the reply", 16 * 1024, false},
        {"budget above the growth's peak", 512 * 1024, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeJavaServer server(JavaScript{});
        server.setScripts({JavaScript{}, whole(kick)});
        ReplyBudget budget(c.budget);
        Context ctx = Context::withTimeout(10s);
        ctx.replyBudget = &budget;
        auto out = queryAll(ctx, {&server});
        EXPECT_EQ(server.connections(), 2);
        if (c.fits) {
            EXPECT_FALSE(out[0].err) << out[0].err->text();
            EXPECT_TRUE(out[0].result.legacyPing);
            EXPECT_EQ(out[0].result.playersMax, 2);
        } else {
            ASSERT_TRUE(out[0].err);
            EXPECT_EQ(out[0].err->text(), "EOF");  // the modern attempt's
            EXPECT_FALSE(out[0].result.success);
        }
        EXPECT_EQ(budget.held(), 0u);
    }
}

// Two replies of 512 KiB arrive side by side, each held back before its last
// bytes. One alone peaks at 768 KiB (its old half and the whole reply while
// they move), so a budget of 896 KiB fits one but never both: the one that
// grows while the other holds its half fails, and the other completes.
TEST(JavaReplyBudget, OfTwoConcurrentRepliesOnlyWhatFitsSucceeds) {
    const std::string packet = statusPacketOfSize(512 * 1024);
    FakeJavaServer a(heldBack(packet, 300ms)), b(heldBack(packet, 300ms));
    ReplyBudget budget(896 * 1024);
    Context ctx = Context::withTimeout(10s);
    ctx.replyBudget = &budget;
    auto out = queryAll(ctx, {&a, &b});
    int ok = 0, exhausted = 0;
    for (const auto& o : out) {
        if (!o.err) ++ok;
        else if (o.err->text() == "reply memory budget exhausted") ++exhausted;
        else ADD_FAILURE() << "unexpected failure: " << o.err->text();
    }
    EXPECT_EQ(ok, 1);
    EXPECT_EQ(exhausted, 1);
    EXPECT_EQ(budget.held(), 0u);

    // With room for both, both complete.
    ReplyBudget roomy(2 * 768 * 1024);
    ctx.replyBudget = &roomy;
    out = queryAll(ctx, {&a, &b});
    for (const auto& o : out) EXPECT_FALSE(o.err) << o.err->text();
    EXPECT_EQ(roomy.held(), 0u);
}

}  // namespace
}  // namespace strovik
