// The game clients' socket waits end with the run: at its cancellation and at
// its deadline when that comes before the socket's own.
#include "game/mc_bedrock.hpp"
#include "game/mc_java.hpp"
#include "proxy/proxy_list.hpp"

#include "../support/fake_game_servers.hpp"
#include "../support/fake_socks5.hpp"
#include "../support/proxy_lists.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace strovik {
namespace {

using namespace std::chrono_literals;
using test::FakeBedrockServer;
using test::FakeJavaServer;
using test::FakeSocks5;
using test::JavaScript;

using Query = std::function<boost::asio::awaitable<QueryOutcome>(const Context&)>;

struct Timed {
    QueryOutcome outcome;
    Clock::duration took;
};

// Runs the query under `ctx` and raises the run's cancel signal `cancelAfter`
// into it (never when zero).
Timed runQuery(const Query& query, const Context& ctx, Clock::duration cancelAfter = {}) {
    boost::asio::io_context ioc;
    if (cancelAfter != Clock::duration{}) {
        boost::asio::co_spawn(
            ioc,
            [&]() -> boost::asio::awaitable<void> {
                boost::asio::steady_timer t(ioc, cancelAfter);
                co_await t.async_wait(boost::asio::use_awaitable);
                ctx.cancel->raise();
            },
            boost::asio::detached);
    }
    const auto start = Clock::now();
    auto done = boost::asio::co_spawn(ioc, query(ctx), boost::asio::use_future);
    ioc.run();
    return {done.get(), Clock::now() - start};
}

// "read udp 127.0.0.1:41234->..." as "read udp 127.0.0.1:*->...": the local
// port is the system's choice.
std::string withoutLocalPort(std::string text) {
    const auto arrow = text.find("->");
    if (arrow == std::string::npos) return text;
    const auto colon = text.rfind(':', arrow);
    if (colon == std::string::npos) return text;
    return text.replace(colon + 1, arrow - colon - 1, "*");
}

JavaScript silentJava() {
    JavaScript s;
    s.closeAfterReply = false;
    return s;
}

// The relay of a SOCKS5 UDP association that never answers.
struct SilentRelay {
    FakeBedrockServer relay{FakeBedrockServer::silent()};
    FakeSocks5 proxy{test::fake::udpAssociateOk(relay.port())};
    std::unique_ptr<ProxyPool> pool = test::proxyPoolFromText(proxy.line() + "\n");
};

TEST(QueryBounds, SocketWaitsEndWithTheRun) {
    FakeBedrockServer bedrock(FakeBedrockServer::silent());
    FakeJavaServer java(silentJava());
    SilentRelay relayed;
    QuerySettings direct;
    QuerySettings proxied;
    proxied.useProxy = true;
    proxied.proxy.maxAttempts = 1;
    const auto target = boost::asio::ip::make_address("127.0.0.1");

    const Query bedrockDirect = [&](const Context& ctx) {
        return queryBedrockStatus(ctx, direct, nullptr, "be.test", bedrock.ip(), bedrock.port());
    };
    const Query bedrockProxied = [&](const Context& ctx) {
        return queryBedrockStatus(ctx, proxied, relayed.pool.get(), "be.test", target, 19132);
    };
    const Query javaDirect = [&](const Context& ctx) {
        return queryJavaStatus(ctx, direct, nullptr, "je.test",
                               java.ip(), java.port());
    };

    struct Case {
        const char* name;
        const Query& query;
        Clock::duration deadline;     // of the run
        Clock::duration cancelAfter;  // zero: never canceled
        std::string error;            // the unmasked error, "*" standing for the local port
        Clock::duration within;       // zero: the error text alone tells who ended the wait
    } cases[] = {
        // The sockets' own bounds are 2 s (Bedrock) and 1 s (Java) and end
        // with "i/o timeout"; a cancellation names itself.
        {"bedrock canceled", bedrockDirect, 10s, 100ms,
         "read udp 127.0.0.1:*->127.0.0.1:" + std::to_string(bedrock.port()) + ": operation was canceled", {}},
        {"bedrock through a relay canceled", bedrockProxied, 10s, 100ms,
         "read udp 127.0.0.1:*->127.0.0.1:" + std::to_string(relayed.relay.port()) + ": operation was canceled", {}},
        {"java canceled", javaDirect, 10s, 100ms,
         "read tcp 127.0.0.1:*->127.0.0.1:" + std::to_string(java.port()) + ": operation was canceled", {}},
        // A run's deadline words itself as the socket's would; only the time
        // tells them apart, loosely: well before the socket's two seconds.
        {"bedrock past the run's deadline", bedrockDirect, 200ms, {},
         "read udp 127.0.0.1:*->127.0.0.1:" + std::to_string(bedrock.port()) + ": i/o timeout", 1600ms},
        {"bedrock through a relay past the run's deadline", bedrockProxied, 400ms, {},
         "read udp 127.0.0.1:*->127.0.0.1:" + std::to_string(relayed.relay.port()) + ": i/o timeout", 1600ms},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Context ctx = Context::withTimeout(c.deadline, std::make_shared<CancelSignal>());
        Timed t = runQuery(c.query, ctx, c.cancelAfter);
        ASSERT_TRUE(t.outcome.err);
        EXPECT_EQ(withoutLocalPort(t.outcome.err->text()), c.error);
        EXPECT_FALSE(t.outcome.result.success);
        if (c.within != Clock::duration{}) {
            EXPECT_LT(t.took, c.within);
        }
    }
}

// A run that was canceled before the query started sends nothing at all.
TEST(QueryBounds, CanceledRunSendsNothing) {
    FakeBedrockServer bedrock(FakeBedrockServer::pong("X;m;1;v;1;2"));
    Context ctx = Context::withTimeout(10s, std::make_shared<CancelSignal>());
    ctx.cancel->raise();
    const QuerySettings cfg;
    Timed t = runQuery(
        [&](const Context& c) { return queryBedrockStatus(c, cfg, nullptr, "be.test", bedrock.ip(), bedrock.port()); },
        ctx);
    ASSERT_TRUE(t.outcome.err);
    EXPECT_NE(t.outcome.err->text().find("operation was canceled"), std::string::npos) << t.outcome.err->text();
    EXPECT_EQ(bedrock.queries(), 0);
}

}  // namespace
}  // namespace strovik
