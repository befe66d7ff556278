// Status requests routed through real SOCKS5 proxies (dante), with and
// without user name and password: the answer names the proxy's list line.
#include "dante_fixture.hpp"
#include "fake_game_servers.hpp"
#include "service_fixture.hpp"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>

namespace strovik::test {
namespace {

namespace json = boost::json;

TEST(ProxiedStatus, JavaAndBedrockThroughDanteCarryTheProxyLabel) {
    if (auto why = DanteProxy::missingReason()) GTEST_SKIP() << *why;
    // Both fakes share one address and use the default port of their protocol, because the request
    // below names no port.
    FakeJavaServer java(javaReply(R"({"version":{"name":"1.21","protocol":767},"players":{"max":5,"online":1},"description":"hi"})"),
                        "127.0.5.6", 25565);
    FakeBedrockServer bedrock(FakeBedrockServer::pong("MCPE;Proxied;589;1.20.1;1;5;1;W;Survival;1;19132;19133;"),
                              "127.0.5.6", 19132);
    // The port-80 probe goes through the proxy too; a refusal there would
    // count against the proxy, so the host accepts on port 80.
    int http = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(http, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(80);
    ::inet_pton(AF_INET, "127.0.5.6", &sa.sin_addr);
    // Linux by default reserves ports below 1024 for privileged processes; without that right the
    // test fails here and is not skipped.
    ASSERT_EQ(::bind(http, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    // Nothing calls accept: the kernel completes the handshake for connections waiting in the
    // backlog, which is enough for a connect to succeed.
    ASSERT_EQ(::listen(http, 16), 0);

    // The fakes and the listener serve both rounds; the proxy, its list and the service are new in
    // each.
    for (bool withAuth : {true, false}) {
        SCOPED_TRACE(withAuth ? "user and password" : "no authentication");
        std::string error;
        auto proxy = DanteProxy::start(withAuth, error);
        ASSERT_TRUE(proxy) << error;
        auto dir = makeTempDir("strovik-proxylist");
        std::ofstream(dir / "proxy.txt") << "# the proxies of this test\n\n" << proxy->line() << "\n";

        Config cfg;
        cfg.useProxy = true;
        cfg.proxyListPath = (dir / "proxy.txt").string();
        cfg.dnsServer = "127.0.0.1";
        cfg.dnsPort = "1";
        ServiceFixture svc(cfg);
        auto r = parseResponse(svc.postStatus(R"({"type":"java","addr":"127.0.5.6"})"));
        ASSERT_EQ(r.status, 200);
        auto doc = json::parse(r.body).as_object();
        EXPECT_TRUE(doc.at("dns").at("a").at("a_80port").as_bool()) << r.body;
        auto& queries = doc.at("queries").as_array();
        // A java request is answered with a Bedrock query as well, so two entries are expected.
        ASSERT_EQ(queries.size(), 2u) << r.body << proxy->log();
        for (const auto& q : queries) {
            EXPECT_TRUE(q.at("success").as_bool()) << r.body;
            EXPECT_EQ(q.at("proxy_used").as_string(), "3") << r.body;
        }
        EXPECT_EQ(r.body.find(DanteProxy::kPassword), std::string::npos);
        std::filesystem::remove_all(dir);
    }
    ::close(http);
    // One query per round over two rounds is the minimum; more are accepted.
    EXPECT_GE(java.queries(), 2);
    EXPECT_GE(bedrock.queries(), 2);
}

}  // namespace
}  // namespace strovik::test
