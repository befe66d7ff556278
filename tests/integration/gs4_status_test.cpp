// The GS4 query a status request may ask for, end to end: the service, a
// fake Java server and a fake query side on one loopback host, directly and
// through a real SOCKS5 proxy (dante).
#include "dante_fixture.hpp"
#include "fake_game_servers.hpp"
#include "fake_query.hpp"
#include "service_fixture.hpp"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <regex>

namespace strovik::test {
namespace {

namespace json = boost::json;

constexpr const char* kHost = "127.0.7.1";
// The sample names Alice alone while the query script below adds Bob, so a list with both names
// can only have come from the query.
constexpr const char* kStatusJson =
    R"({"version":{"name":"1.21.4","protocol":769},"players":{"max":20,"online":2,)"
    R"("sample":[{"name":"Alice","id":"00000000-0000-0000-0000-000000000001"}]},"description":"hi"})";

// Latencies differ from run to run, so they are set to 0 before two bodies are compared:
// "latency_ms": 37 becomes "latency_ms": 0. The pattern expects exactly one space after the colon.
std::string zeroLatencies(std::string s) {
    return std::regex_replace(s, std::regex("\"latency_ms\": [0-9]+"), "\"latency_ms\": 0");
}

Gs4Script paperScript() {
    Gs4Script s;
    // Entries are bound by reference, so the plugins value is replaced in place and the rest of
    // the default answer stays as it was.
    for (auto& [k, v] : s.stat)
        if (k == "plugins") v = "Paper on 1.21.4-R0.1: LuckPerms 5.4.102; EssentialsX 2.20.1";
    s.players = {"Alice", "Bob"};
    return s;
}

class Gs4Status : public ::testing::Test {
protected:
    static Config config() {
        Config c;
        c.dnsServer = "127.0.0.1";
        c.dnsPort = "1";
        c.requestTimeoutSeconds = 5;
        return c;
    }

    std::string post(const std::string& extra, std::uint16_t port) {
        auto r = parseResponse(svc_.postStatus(R"({"type":"java","addr":")" + std::string(kHost) + ":" +
                                               std::to_string(port) + "\"" + extra + "}"));
        EXPECT_EQ(r.status, 200) << r.body;
        return r.body;
    }

    // The main query is the first entry of the list; a body without one makes at() throw, which
    // fails the test.
    static json::object mainResult(const std::string& body) {
        return json::parse(body).at("queries").at(0).as_object();
    }
    static std::vector<std::string> errors(const std::string& body) {
        std::vector<std::string> out;
        // The parsed document needs a name here, because the pointer taken below refers into it. A
        // body without an errors key gives an empty list.
        const json::value doc = json::parse(body);
        if (auto* e = doc.as_object().if_contains("errors"))
            for (const auto& v : e->as_array()) out.push_back(json::value_to<std::string>(v));
        return out;
    }

    // Declared before the service, so the fake server outlives it when the fixture is torn down.
    FakeJavaServer java_{javaReply(kStatusJson), kHost};
    ServiceFixture svc_{config()};
};

TEST_F(Gs4Status, QueryAddsPlayersWorldAndPlugins) {
    // The query side takes the same port number as the Java server, which works because UDP and
    // TCP ports are separate. The request names no query port, so this also shows that the status
    // port is used by default.
    FakeBedrockServer query(gs4Responder(paperScript()), kHost, java_.port());
    const std::string body = post(R"(,"query":true)", java_.port());
    auto q = mainResult(body);
    EXPECT_TRUE(q.at("success").as_bool()) << body;
    EXPECT_EQ(q.at("query_players"), json::parse(R"(["Alice","Bob"])")) << body;
    EXPECT_EQ(q.at("map"), "world");
    EXPECT_EQ(q.at("game_type"), "SMP");
    // The plugins value is split at the first ": " into software and list, and the list at "; ",
    // which gives two plugins here.
    EXPECT_EQ(q.at("software"), "Paper on 1.21.4-R0.1");
    EXPECT_EQ(q.at("plugins"), json::parse(R"(["LuckPerms 5.4.102","EssentialsX 2.20.1"])"));
    // The keys sit where the answer declares them.
    const auto at = [&](const char* key) { return body.find(std::string("\"") + key + "\": "); };
    EXPECT_LT(at("players_sample"), at("query_players"));
    EXPECT_LT(at("query_players"), at("motd_plain"));
    EXPECT_LT(at("software"), at("map"));
    EXPECT_LT(at("map"), at("game_type"));
    EXPECT_LT(at("game_type"), at("plugins"));
    // Other targets may add error lines of their own, so only lines that begin with "query " count
    // against the test.
    for (const auto& e : errors(body)) EXPECT_EQ(e.rfind("query ", 0), std::string::npos) << e;
    // One exchange takes two datagrams: the handshake that fetches a challenge token, then the
    // stat request that uses it.
    EXPECT_EQ(query.queries(), 2);
}

TEST_F(Gs4Status, EmptyServerListsNoOne) {
    Gs4Script s;
    s.players.clear();
    FakeBedrockServer query(gs4Responder(s), kHost);
    const std::string body =
        post(R"(,"query":true,"query_port":)" + std::to_string(query.port()), java_.port());
    // An empty list must be written as [], which tells a server with nobody on it from one that
    // was not queried, where the key is absent.
    EXPECT_NE(body.find("\"query_players\": [],"), std::string::npos) << body;
    // Vanilla servers send an empty plugins value: no list comes of it.
    EXPECT_FALSE(mainResult(body).contains("plugins")) << body;
}

TEST_F(Gs4Status, SilentQueryPortLeavesTheStatusAndAddsAnErrorLine) {
    FakeBedrockServer silent(FakeBedrockServer::silent(), kHost);
    const std::string withQuery =
        post(R"(,"query":true,"query_port":)" + std::to_string(silent.port()), java_.port());
    const std::string without = post("", java_.port());
    auto errs = errors(withQuery);
    // Must be fatal, since front() on an empty vector is undefined.
    ASSERT_FALSE(errs.empty()) << withQuery;
    // Right after the main query's place, before the other targets' lines.
    EXPECT_TRUE(std::regex_match(errs.front(), std::regex("query java@" + std::to_string(silent.port()) +
                                                          R"( failed: read udp [*.]+:[*]+->[*.]+:[*]+: i/o timeout)")))
        << errs.front();
    // The silent port may cost exactly one extra line, with the other targets' lines unchanged in
    // number.
    EXPECT_EQ(errs.size(), errors(without).size() + 1);
    EXPECT_GE(silent.queries(), 1);
    // The status result is the one a request without the query gets.
    auto a = json::parse(zeroLatencies(withQuery));
    auto b = json::parse(zeroLatencies(without));
    // Only the queries are compared, because the error lists differ by that one line.
    EXPECT_EQ(a.at("queries"), b.at("queries"));
}

TEST_F(Gs4Status, WithoutTheFlagNothingChanges) {
    // The query side listens on the status port, where a query would go by default, so an unwanted
    // one would show up in its count.
    FakeBedrockServer query(gs4Responder(paperScript()), kHost, java_.port());
    const std::string plain = post("", java_.port());
    // Without the flag, a query port of 0 is neither rejected nor reported: the body must equal
    // the plain one apart from latencies.
    const std::string portOnly = post(R"(,"query_port":0,"QUERY":false)", java_.port());
    EXPECT_EQ(zeroLatencies(plain), zeroLatencies(portOnly));
    EXPECT_EQ(plain.find("query_players"), std::string::npos);
    EXPECT_EQ(plain.find("\"map\""), std::string::npos);
    EXPECT_EQ(query.queries(), 0);
}

TEST_F(Gs4Status, NoQueryAfterAFailedStatus) {
    // Nothing listens on TCP at the query side's port.
    FakeBedrockServer query(gs4Responder(paperScript()), kHost);
    // The status goes to a port number open on UDP only, so it fails over TCP. A query sent
    // regardless would reach the fake and raise its count above 0.
    const std::string body = post(R"(,"query":true)", query.port());
    EXPECT_FALSE(mainResult(body).at("success").as_bool()) << body;
    for (const auto& e : errors(body)) EXPECT_EQ(e.rfind("query ", 0), std::string::npos) << e;
    EXPECT_EQ(query.queries(), 0);
}

TEST(Gs4StatusCache, QueryRequestIsNeverAnsweredFromAPlainOne) {
    FakeJavaServer java(javaReply(kStatusJson), kHost);
    FakeBedrockServer query(gs4Responder(paperScript()), kHost, java.port());
    Config c;
    c.dnsServer = "127.0.0.1";
    c.dnsPort = "1";
    c.resultCacheSeconds = 60;
    ServiceFixture svc(c);
    // The closing brace is left off so that each request can add its own fields.
    const std::string base = R"({"type":"java","addr":"127.0.7.1:)" + std::to_string(java.port()) + "\"";
    auto plain = parseResponse(svc.postStatus(base + "}"));
    auto queried = parseResponse(svc.postStatus(base + R"(,"query":true})"));
    auto queriedAgain = parseResponse(svc.postStatus(base + R"(,"query":true})"));
    EXPECT_EQ(plain.body.find("query_players"), std::string::npos);
    EXPECT_NE(queried.body.find("query_players"), std::string::npos) << queried.body;
    EXPECT_EQ(queriedAgain.body, queried.body);
    // Three requests make two status exchanges: the plain one, then the first with the query,
    // which the cached plain answer must not serve. The third comes from the cache, which is why
    // its body matches to the byte, latencies included.
    EXPECT_EQ(java.queries(), 2);
}

TEST(Gs4StatusProxied, QueryThroughDanteRelay) {
    if (auto why = DanteProxy::missingReason()) GTEST_SKIP() << *why;
    constexpr const char* kProxiedHost = "127.0.7.6";
    // The request gives no port, so the fakes must sit on the default ones, 25565 for Java and
    // 19132 for Bedrock.
    FakeJavaServer java(javaReply(kStatusJson), kProxiedHost, 25565);
    FakeBedrockServer query(gs4Responder(paperScript()), kProxiedHost, 25565);
    FakeBedrockServer bedrock(FakeBedrockServer::pong("MCPE;Proxied;589;1.20.1;1;5;1;W;Survival;1;19132;19133;"),
                              kProxiedHost, 19132);
    // The port-80 probe goes through the proxy too; the host accepts there.
    int http = ::socket(AF_INET, SOCK_STREAM, 0);
    // Lets the bind succeed while connections from an earlier run still linger in TIME_WAIT.
    int one = 1;
    ::setsockopt(http, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(80);
    ::inet_pton(AF_INET, kProxiedHost, &sa.sin_addr);
    ASSERT_EQ(::bind(http, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    // Nothing calls accept: the kernel completes handshakes for the backlog by itself, which is
    // enough for a probe that only connects.
    ASSERT_EQ(::listen(http, 16), 0);

    std::string error;
    auto proxy = DanteProxy::start(false, error);
    ASSERT_TRUE(proxy) << error;
    auto dir = makeTempDir("strovik-proxylist");
    // The temporary stream is flushed and closed at the end of this statement, so the list is
    // complete before the service starts.
    std::ofstream(dir / "proxy.txt") << proxy->line() << "\n";
    Config cfg;
    cfg.useProxy = true;
    cfg.proxyListPath = (dir / "proxy.txt").string();
    cfg.dnsServer = "127.0.0.1";
    cfg.dnsPort = "1";
    ServiceFixture svc(cfg);
    auto r = parseResponse(svc.postStatus(R"({"type":"java","addr":"127.0.7.6","query":true})"));
    ASSERT_EQ(r.status, 200);
    auto q = json::parse(r.body).at("queries").at(0).as_object();
    EXPECT_EQ(q.at("proxy_used"), "1") << r.body;
    EXPECT_EQ(q.at("query_players"), json::parse(R"(["Alice","Bob"])")) << r.body << proxy->log();
    // Both datagrams of the exchange, handshake and stat, must have arrived through the relay.
    EXPECT_EQ(query.queries(), 2);
    ::close(http);
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace strovik::test
