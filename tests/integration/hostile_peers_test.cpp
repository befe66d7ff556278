// The status endpoint against peers that misbehave on purpose: game servers
// that drip, stall, stream without end or nest their JSON without end, a
// Bedrock responder with an oversized datagram, DNS servers that forge,
// loop or lie about lengths, and SOCKS5 proxies that stall or drip. Every
// request must end, answer 200 with the failure inside, leave no connection
// to the peer open, and the process's memory must stay bounded.
#include "fake_dns.hpp"
#include "fake_game_servers.hpp"
#include "hostile_peers.hpp"
#include "service_fixture.hpp"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <fstream>
#include <functional>

namespace strovik::test {
namespace {

namespace json = boost::json;
using std::chrono::milliseconds;

// Generous: a request that has not ended by then hangs.
constexpr milliseconds kRequestBound{60000};
constexpr std::size_t kMemoryMargin = 200u * 1024 * 1024;

constexpr const char* kJavaHost = "127.0.7.2";
constexpr const char* kBedrockHost = "127.0.7.3";
constexpr const char* kDnsHost = "127.0.7.4";
constexpr const char* kProxyHost = "127.0.7.5";

constexpr const char* kStatusJson =
    R"({"version":{"name":"1.21.4","protocol":769},"players":{"max":20,"online":3},"description":"hello"})";

// Sends `count` status requests with `body`, `threads` at a time, and parses
// every answer.
std::vector<ParsedResponse> burst(unsigned short port, const std::string& body, int count, int threads) {
    std::vector<ParsedResponse> out(static_cast<std::size_t>(count));
    parallelFor(count, threads, [&](int i) {
        out[static_cast<std::size_t>(i)] =
            parseResponse(exchangeWith("127.0.0.1", port, statusRequestBytes(body), kRequestBound));
    });
    return out;
}

json::object parseDoc(const ParsedResponse& r) {
    boost::system::error_code ec;
    auto v = json::parse(r.body, ec);
    if (ec || !v.is_object()) return {};
    return v.as_object();
}

std::string text(const json::value* v) { return v && v->is_string() ? std::string(v->get_string()) : std::string(); }

// 200, the main result failed, and the first error is the main query's own
// labelled text holding `fragment`.
void expectFailureInside(const ParsedResponse& r, const std::string& label, const std::string& fragment) {
    ASSERT_EQ(r.status, 200) << r.body;
    json::object doc = parseDoc(r);
    ASSERT_FALSE(doc.empty()) << r.body;
    const auto& q0 = doc.at("queries").as_array().at(0).as_object();
    EXPECT_FALSE(q0.at("success").as_bool()) << r.body;
    const auto* errors = doc.if_contains("errors");
    ASSERT_TRUE(errors && errors->is_array() && !errors->as_array().empty()) << r.body;
    std::string first = text(&errors->as_array().at(0));
    EXPECT_TRUE(first.starts_with(label)) << first;
    EXPECT_NE(first.find(fragment), std::string::npos) << first;
}

// Every connection the peer accepted has been closed by the service.
void expectAllClosed(const TcpPeer& peer) {
    EXPECT_GT(peer.accepted(), 0);
    EXPECT_TRUE(peer.waitFinished(peer.accepted(), milliseconds(30000)))
        << peer.finished() << " of " << peer.accepted() << " connections still open";
    EXPECT_EQ(peer.peersGone(), peer.accepted());
}

void expectMemoryBounded(std::size_t before) {
    std::size_t after = residentBytes();
    EXPECT_LT(after, before + kMemoryMargin) << "resident set grew from " << before << " to " << after;
}

// ---- Java Edition servers ----

void dripping(PeerConn& c) {
    if (!readJavaStatusRequest(c)) return;
    for (char b : javaStatusPacket(kStatusJson)) {
        if (!c.send(std::string(1, b)) || !c.pause(milliseconds(300))) return;
    }
    c.holdUntilClosed();
}

std::function<void(PeerConn&)> announcing(std::uint64_t length) {
    return [length](PeerConn& c) {
        if (!readJavaStatusRequest(c)) return;
        if (c.send(varIntBytes(length))) c.holdUntilClosed();
    };
}

void streaming(PeerConn& c) {
    if (!readJavaStatusRequest(c)) return;
    if (!c.send(varIntBytes(4u * 1024 * 1024))) return;
    const std::string chunk(64 * 1024, '[');
    // Until the service hangs up (the send then fails) or the test ends.
    while (c.send(chunk)) {
    }
}

void deeplyNested(PeerConn& c) {
    if (!readJavaStatusRequest(c)) return;
    constexpr std::size_t depth = 200000;
    std::string doc = R"({"description":)" + std::string(depth, '[') + std::string(depth, ']') + "}";
    if (c.send(javaStatusPacket(doc))) c.holdUntilClosed();
}

TEST(HostilePeers, JavaServersThatMisbehave) {
    struct Case {
        std::string name;
        std::function<void(PeerConn&)> handler;
        std::string fragment;  // in the masked error text
    };
    const Case cases[] = {
        {"drips one byte every 300 ms", dripping, "i/o timeout"},
        {"announces a length past the limit and sends nothing", announcing(0x7FFFFFFF), "packet length too large"},
        {"announces the largest length and sends nothing", announcing(4u * 1024 * 1024), "i/o timeout"},
        {"streams without end", streaming, ""},
        {"nests its JSON two hundred thousand levels deep", deeplyNested, "json: "},
    };
    Config cfg;
    cfg.dnsServer = "127.0.0.1";
    cfg.dnsPort = "1";
    ServiceFixture svc(cfg);
    // Warm up once so lazily made state is in the baseline.
    svc.postStatus(R"({"type":"java","addr":"127.0.7.2:1"})");
    const std::size_t before = residentBytes();

    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TcpPeer peer(kJavaHost, c.handler);
        const std::string addr = peer.hostPort();
        auto answers = burst(svc.port(), R"({"type":"java","addr":")" + addr + "\"}", 16, 8);
        const std::string label = "input_addr java@" + std::to_string(peer.port()) + " failed: ";
        for (const auto& r : answers) expectFailureInside(r, label, c.fragment);
        expectAllClosed(peer);
    }
    expectMemoryBounded(before);
}

// ---- Bedrock Edition ----

TEST(HostilePeers, BedrockDatagramLargerThanAnyPong) {
    // A well-formed pong header announcing an id string that fills the whole datagram.
    std::string id(65000 - 35, 'x');
    std::string datagram = bedrockPong(id);
    ASSERT_EQ(datagram.size(), 65000u);
    FakeBedrockServer server(FakeBedrockServer::fixed(datagram), kBedrockHost, 0);

    Config cfg;
    cfg.dnsServer = "127.0.0.1";
    cfg.dnsPort = "1";
    ServiceFixture svc(cfg);
    svc.postStatus(R"({"type":"bedrock","addr":"127.0.7.3:1"})");
    const std::size_t before = residentBytes();

    const std::string addr = std::string(kBedrockHost) + ":" + std::to_string(server.port());
    auto answers = burst(svc.port(), R"({"type":"bedrock","addr":")" + addr + "\"}", 32, 8);
    const std::string label = "input_addr bedrock@" + std::to_string(server.port()) + " failed: ";
    for (const auto& r : answers) expectFailureInside(r, label, "short bedrock id string");
    EXPECT_EQ(server.queries(), 32);
    expectMemoryBounded(before);
}

// ---- DNS ----

void put16(std::vector<std::uint8_t>& out, unsigned v) {
    out.push_back(static_cast<std::uint8_t>(v >> 8));
    out.push_back(static_cast<std::uint8_t>(v));
}

// The record fields after an owner name: type, class IN, TTL 60, rdata.
void recordTail(std::vector<std::uint8_t>& out, unsigned type, const std::vector<std::uint8_t>& rdata) {
    put16(out, type);
    put16(out, 1);
    put16(out, 0);
    put16(out, 60);
    put16(out, static_cast<unsigned>(rdata.size()));
    out.insert(out.end(), rdata.begin(), rdata.end());
}

void pointerTo(std::vector<std::uint8_t>& out, std::size_t offset) { put16(out, 0xC000u | static_cast<unsigned>(offset)); }

// One answer whose names never end: the header counts one answer, the
// record's name (or its alias target) points back into itself.
std::vector<std::uint8_t> loopingReply(const FakeDnsQuery& q, int kind) {
    auto out = DnsReplyBuilder(q).answerCount(1).bytes();
    const std::size_t at = out.size();
    switch (kind) {
        case 0:  // the owner name is a pointer to itself
            pointerTo(out, at);
            recordTail(out, 1, {127, 0, 7, 4});
            break;
        case 1:  // a label, then a pointer back to that label: a name without end
            out.push_back(1);
            out.push_back('a');
            pointerTo(out, at);
            recordTail(out, 1, {127, 0, 7, 4});
            break;
        default: {  // an alias whose target points to itself
            pointerTo(out, 12);
            std::vector<std::uint8_t> rdata;
            const std::size_t rdataAt = out.size() + 10;
            pointerTo(rdata, rdataAt);
            recordTail(out, 5, rdata);
            break;
        }
    }
    return out;
}

Config dnsConfig(const std::string& server, std::uint16_t port, const char* mode = "udp") {
    Config cfg;
    cfg.dnsServer = server;
    cfg.dnsPort = std::to_string(port);
    cfg.dnsMode = *dnsTransportOf(mode);
    cfg.requestTimeoutSeconds = 5;
    return cfg;
}

TEST(HostilePeers, ForgedRepliesDoNotWinOverTheRealOne) {
    FakeDnsServer dns(
        [](const FakeDnsQuery& q) {
            std::vector<FakeDnsSend> sends;
            for (int i = 0; i < 100; ++i) {
                DnsReplyBuilder forged(q);
                forged.id(static_cast<std::uint16_t>(q.id ^ (i + 1)));
                if (q.type == 1) forged.a(q.name, "127.0.7.66");
                if (q.type == 33) forged.srv(q.name, 0, 0, 25565, "evil.test.");
                sends.push_back({forged.bytes()});
            }
            DnsReplyBuilder real(q);
            if (q.type == 1) real.a(q.name, "127.0.7.4");
            sends.push_back({real.bytes()});
            return sends;
        },
        kDnsHost);
    ServiceFixture svc(dnsConfig(dns.address(), dns.port()));
    const std::size_t before = residentBytes();

    auto answers = burst(svc.port(), R"({"type":"java","addr":"forged.test"})", 8, 8);
    for (const auto& r : answers) {
        ASSERT_EQ(r.status, 200) << r.body;
        json::object doc = parseDoc(r);
        ASSERT_FALSE(doc.empty()) << r.body;
        EXPECT_EQ(doc.at("classification").as_string(), "ADDR_ONLY") << r.body;
        EXPECT_EQ(text(doc.at("dns").as_object().at("a").as_object().if_contains("a_ip")), "127.0.7.4") << r.body;
        EXPECT_EQ(text(doc.at("queries").as_array().at(0).as_object().if_contains("ip")), "127.0.7.4") << r.body;
    }
    expectMemoryBounded(before);
}

TEST(HostilePeers, CompressionPointerLoops) {
    for (int kind = 0; kind < 3; ++kind) {
        SCOPED_TRACE(kind == 0 ? "owner points to itself" : kind == 1 ? "label then pointer back" : "alias target loops");
        FakeDnsServer dns([kind](const FakeDnsQuery& q) { return std::vector<FakeDnsSend>{{loopingReply(q, kind)}}; },
                          kDnsHost);
        ServiceFixture svc(dnsConfig(dns.address(), dns.port()));
        auto answers = burst(svc.port(), R"({"type":"java","addr":"loop.test"})", 8, 8);
        for (const auto& r : answers) expectFailureInside(r, "addr_only dns A lookup failed: ", "");
        EXPECT_GE(dns.queries().size(), 8u);
    }
}

TEST(HostilePeers, TcpReplyShorterThanItsLength) {
    TcpPeer liar(kDnsHost, [](PeerConn& c) {
        auto len = c.read(2);
        if (!len) return;
        auto query = c.read((static_cast<std::uint8_t>((*len)[0]) << 8) | static_cast<std::uint8_t>((*len)[1]));
        if (!query || query->size() < 2) return;
        // Announces 65,535 bytes, sends ten (the first two being the query's id).
        std::string reply = "\xFF\xFF" + query->substr(0, 2) + std::string(8, '\x01');
        if (c.send(reply)) c.holdUntilClosed();
    });
    ServiceFixture svc(dnsConfig(liar.address(), liar.port(), "tcp"));
    const std::size_t before = residentBytes();

    auto answers = burst(svc.port(), R"({"type":"java","addr":"short.test"})", 8, 8);
    for (const auto& r : answers) expectFailureInside(r, "addr_only dns A lookup failed: ", "");
    expectAllClosed(liar);
    expectMemoryBounded(before);
}

// ---- SOCKS5 proxies ----

void silentProxy(PeerConn& c) { c.holdUntilClosed(); }

// Answers the greeting and the CONNECT correctly, one byte every 300 ms.
void drippingProxy(PeerConn& c) {
    static const std::string bytes("\x05\x00" "\x05\x00\x00\x01\x7f\x00\x07\x05\x63\xdd", 12);
    for (char b : bytes) {
        if (!c.send(std::string(1, b)) || !c.pause(milliseconds(300))) return;
    }
    c.holdUntilClosed();
}

TEST(HostilePeers, ProxiesThatStall) {
    struct Case {
        std::string name;
        std::function<void(PeerConn&)> handler;
    };
    const Case cases[] = {{"accepts and stays silent", silentProxy}, {"drips its replies", drippingProxy}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TcpPeer proxy(kProxyHost, c.handler);
        const auto dir = makeTempDir("strovik-hostile-proxy");
        const auto list = dir / "proxy.txt";
        {
            // Many entries for the one proxy, so that blacklisting after a
            // failure leaves others for the next request.
            std::ofstream out(list);
            for (int i = 0; i < 256; ++i) out << proxy.hostPort() << "\n";
        }
        Config cfg;
        cfg.useProxy = true;
        cfg.proxyListPath = list.string();
        cfg.proxyMaxAttempts = 1;
        cfg.requestTimeoutSeconds = 2;
        cfg.dnsServer = "127.0.0.1";
        cfg.dnsPort = "1";
        {
            ServiceFixture svc(cfg);
            const std::size_t before = residentBytes();
            auto answers = burst(svc.port(), R"({"type":"java","addr":"127.0.7.5:25599"})", 16, 8);
            for (const auto& r : answers) expectFailureInside(r, "input_addr java@25599 failed: ", "prox");
            expectAllClosed(proxy);
            expectMemoryBounded(before);
        }
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
}

}  // namespace
}  // namespace strovik::test
