// Many status requests at once against the in-process service: Java and
// Bedrock queries, DNS lookups and icon saves from many runs interleave on
// the server's threads. Every answer must be whole and right; under
// ThreadSanitizer this is where shared state would show its races.
#include "dante_fixture.hpp"
#include "fake_dns.hpp"
#include "fake_game_servers.hpp"
#include "hostile_peers.hpp"
#include "icon_peers.hpp"
#include "service_fixture.hpp"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>

namespace strovik::test {
namespace {

namespace json = boost::json;
using std::chrono::milliseconds;

constexpr const char* kStatusJson =
    R"({"version":{"name":"1.21.4","protocol":769},"players":{"max":20,"online":3},)"
    R"("description":{"text":"Hello ","color":"green","extra":[{"text":"world","bold":true}]}})";
// The ports inside this text are just part of the reply. The fake server is started on port 0, and
// requests use the port it reports.
constexpr const char* kPongId = "MCPE;Bedrock Srv;589;1.20.1;2;10;12345;World;Survival;1;19132;19133;";

TEST(ConcurrentRequests, ManyRunsAtOnceAllAnswerRight) {
    // Port 0 lets the system choose a free port. Java uses TCP and Bedrock uses UDP, so both fakes
    // can share one address.
    FakeJavaServer java(javaReply(kStatusJson), "127.0.7.10", 0);
    FakeBedrockServer bedrock(FakeBedrockServer::pong(kPongId), "127.0.7.10", 0);
    IconJavaServer icons("127.0.7.11");
    FakeDnsServer dns(
        [](const FakeDnsQuery& q) {
            DnsReplyBuilder reply(q);
            // Type 1 is an A query. Other names and types get a reply without records, so lookups
            // are answered at once instead of running into a timeout.
            if (q.type == 1 && q.name == "mc.test.") reply.a(q.name, "127.0.7.10");
            return std::vector<FakeDnsSend>{{reply.bytes()}};
        },
        "127.0.7.12");

    Config cfg;
    cfg.dnsServer = dns.address();
    cfg.dnsPort = std::to_string(dns.port());
    cfg.iconBaseUrl = "http://x/iconcache";
    // The service is declared after the fake servers, so it is destroyed before them and its runs
    // do not outlive the peers they talk to.
    ServiceFixture svc(cfg);

    const std::string javaPort = std::to_string(java.port());
    const std::string bedrockPort = std::to_string(bedrock.port());
    struct Kind {
        std::string body;
        std::string type;
        std::string ip;
        bool icon;
    };
    // Runs take these in turn by index modulo 4, so each kind gets 200 / 4 = 50 requests. The
    // third goes through DNS and must report the address that mc.test resolved to.
    const std::vector<Kind> kinds = {
        {R"({"type":"java","addr":"127.0.7.10:)" + javaPort + "\"}", "java", "127.0.7.10", false},
        {R"({"type":"bedrock","addr":"127.0.7.10:)" + bedrockPort + "\"}", "bedrock", "127.0.7.10", false},
        {R"({"type":"bedrock","addr":"mc.test:)" + bedrockPort + "\"}", "bedrock", "127.0.7.10", false},
        {R"({"type":"java","addr":"127.0.7.11:)" + std::to_string(icons.port()) + "\"}", "java", "127.0.7.11",
         true},
    };

    constexpr int kRequests = 200;
    std::atomic<int> right{0};
    // Each run writes only its own slot, so the vector needs no lock; the shared counter is
    // atomic. An empty string means the run passed. Failures are reported after the parallel part,
    // from the test's own thread.
    std::vector<std::string> failures(kRequests);
    parallelFor(kRequests, 16, [&](int i) {
        const Kind& k = kinds[static_cast<std::size_t>(i) % kinds.size()];
        auto r = parseResponse(exchangeWith("127.0.0.1", svc.port(), statusRequestBytes(k.body), milliseconds(60000)));
        boost::system::error_code ec;
        // With an error code, malformed JSON is reported through `ec` instead of an exception, so
        // the raw body can go into the failure text.
        auto v = json::parse(r.body, ec);
        std::string& why = failures[static_cast<std::size_t>(i)];
        if (r.status != 200 || ec || !v.is_object()) {
            why = "status " + std::to_string(r.status) + ": " + r.body;
            return;
        }
        const auto& q0 = v.as_object().at("queries").as_array().at(0).as_object();
        if (!q0.at("success").as_bool() || q0.at("type").as_string() != k.type || q0.at("ip").as_string() != k.ip) {
            why = "main query: " + r.body;
            return;
        }
        if (k.icon && !q0.contains("icon_url")) {
            why = "no icon link: " + r.body;
            return;
        }
        ++right;
    });
    for (const auto& f : failures)
        if (!f.empty()) ADD_FAILURE() << f;
    EXPECT_EQ(right.load(), kRequests);
    // Exact counts, 50 each: a run that queried its server twice, or an answer that did not come
    // from the server, would miss the number even if the response looked right.
    EXPECT_EQ(java.queries(), kRequests / 4);
    EXPECT_EQ(icons.replies(), kRequests / 4);
}

// The same through a real SOCKS5 proxy: picks, failures and blacklisting of
// proxy entries from many runs meet on the pool's one lock. Probes and
// additional targets that find nothing fail through the proxy and blacklist
// their entry, so the list names the one proxy many times over.
TEST(ConcurrentRequests, ManyProxiedRunsAtOnce) {
    if (auto why = DanteProxy::missingReason()) GTEST_SKIP() << *why;
    std::string error;
    auto dante = DanteProxy::start(false, error);
    ASSERT_TRUE(dante) << error;
    FakeJavaServer java(javaReply(kStatusJson), "127.0.7.13", 0);
    FakeBedrockServer bedrock(FakeBedrockServer::pong(kPongId), "127.0.7.13", 0);

    const auto dir = makeTempDir("strovik-concurrent-proxy");
    {
        std::ofstream list(dir / "proxy.txt");
        // Shared among 64 runs, 4000 entries leave about 62 for each to blacklist before the list
        // could run out.
        for (int i = 0; i < 4000; ++i) list << dante->line() << "\n";
    }
    Config cfg;
    cfg.useProxy = true;
    cfg.proxyListPath = (dir / "proxy.txt").string();
    // The fixture starts no DNS server here. The main queries use literal addresses, so they do
    // not depend on a lookup.
    cfg.dnsServer = "127.0.0.1";
    cfg.dnsPort = "1";
    cfg.requestTimeoutSeconds = 10;
    std::atomic<int> right{0};
    constexpr int kRequests = 64;
    std::vector<std::string> failures(kRequests);
    {
        // This inner block ends the service before the directory with its proxy list is removed
        // and before the proxy's log is read.
        ServiceFixture svc(cfg);
        const std::string bodies[] = {
            R"({"type":"java","addr":"127.0.7.13:)" + std::to_string(java.port()) + "\"}",
            R"({"type":"bedrock","addr":"127.0.7.13:)" + std::to_string(bedrock.port()) + "\"}",
        };
        parallelFor(kRequests, 16, [&](int i) {
            const std::string& body = bodies[i % 2];
            // The client waits up to 60 seconds, well beyond the 10-second request timeout set
            // above, so a slow run can still deliver its answer.
            auto r = parseResponse(exchangeWith("127.0.0.1", svc.port(), statusRequestBytes(body), milliseconds(60000)));
            boost::system::error_code ec;
            auto v = json::parse(r.body, ec);
            std::string& why = failures[static_cast<std::size_t>(i)];
            if (r.status != 200 || ec || !v.is_object()) {
                why = "status " + std::to_string(r.status) + ": " + r.body;
                return;
            }
            const auto& q0 = v.as_object().at("queries").as_array().at(0).as_object();
            // The fake servers are on loopback and could be reached directly as well, so success
            // alone would not prove the route; proxy_used must be present too.
            if (!q0.at("success").as_bool() || !q0.contains("proxy_used")) {
                why = "main query: " + r.body;
                return;
            }
            ++right;
        });
    }
    std::error_code ec;
    // The error_code overload does not throw, so a failed cleanup cannot hide the collected
    // failures reported next.
    std::filesystem::remove_all(dir, ec);
    for (const auto& f : failures)
        if (!f.empty()) ADD_FAILURE() << f;
    EXPECT_EQ(right.load(), kRequests) << dante->log();
}

}  // namespace
}  // namespace strovik::test
