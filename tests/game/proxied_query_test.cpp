// The game clients with useProxy set, through a scripted SOCKS5 proxy.
#include "game/java_packets.hpp"
#include "game/legacy_ping.hpp"
#include "game/mc_bedrock.hpp"
#include "records/masking.hpp"
#include "game/mc_java.hpp"
#include "game_test_util.hpp"
#include "proxy/proxy_list.hpp"

#include "../support/fake_game_servers.hpp"
#include "../support/fake_socks5.hpp"
#include "../support/proxy_lists.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <regex>
#include <string>
#include <vector>

namespace strovik {
namespace {

using test::proxyPoolFromText;
using namespace std::chrono_literals;
using test::FakeBedrockServer;
using test::FakeSocks5;
using test::Socks5Step;
using test::runSync;
namespace fake = test::fake;

// The address lies in a range reserved for documentation, so no real server answers there: a reply
// in these tests can only have come through the scripted proxy or its relay.
const auto kTarget = boost::asio::ip::make_address("192.0.2.10");

// The proxy sits on line 4 of its list file, so its label is "4".
std::unique_ptr<ProxyPool> poolWith(const std::string& line) {
    // The label counts every line of the text, the comment and the two blank ones included, so
    // adding or removing a line here changes the "4" the tests expect.
    return proxyPoolFromText("# game test proxies\n\n\n" + line + "\n");
}

// Puts the proxy's side of a successful SOCKS5 CONNECT in front of `after`, so a test scripts only
// what the game server would say once the tunnel is open.
std::vector<Socks5Step> connectThen(std::vector<Socks5Step> after) {
    std::vector<Socks5Step> s = {fake::read(3), fake::write({0x05, 0x00}), fake::read(10),
                                 fake::write({0x05, 0x00, 0x00, 0x01, 127, 0, 0, 1, 0x04, 0x38})};
    s.insert(s.end(), after.begin(), after.end());
    return s;
}

// Each char converts modulo 256, so bytes above 0x7F, such as those of a UTF-8 "§", keep their bit
// pattern.
std::vector<std::uint8_t> toBytes(const std::string& s) { return {s.begin(), s.end()}; }

// Settings and a deadline for one proxied query. GoogleTest builds a new fixture for each test, so
// the ten seconds start afresh and no test spends another's time.
class ProxiedQuery : public ::testing::Test {
protected:
    // One attempt keeps the scripted failure the one that is reported, and keeps retries out of
    // the connection counts checked below.
    QuerySettings cfg = [] {
        QuerySettings c;
        c.useProxy = true;
        c.proxy.maxAttempts = 1;
        return c;
    }();
    Context ctx = Context::withTimeout(10s);
};

TEST_F(ProxiedQuery, JavaStatusThroughTheProxy) {
    // The proxy has to take in the handshake and the status request in full before it answers, so
    // the read step needs their exact combined size.
    const std::size_t requestSize = buildJavaHandshake("mc.example", 25565).size() + kJavaStatusRequest.size();
    FakeSocks5 proxy(connectThen({fake::read(requestSize),
                                  fake::write(toBytes(test::javaStatusPacket(R"({"description":"§bvia proxy"})"))),
                                  fake::close()}));
    auto pool = poolWith(proxy.line());
    QueryOutcome o = runSync(queryJavaStatus(ctx, cfg, pool.get(), "mc.example", kTarget, 25565));
    ASSERT_FALSE(o.err) << o.err->text();
    EXPECT_EQ(o.result.proxyUsed, "4");
    EXPECT_EQ(o.result.ip, "192.0.2.10");
    EXPECT_EQ(o.result.motdPlain, "via proxy");

    // Waiting comes before reading the record, so that the bytes compared below are complete.
    ASSERT_TRUE(proxy.waitConnectionsDone());
    auto got = proxy.received();
    ASSERT_EQ(got.size(), 1u);
    // CONNECT to the server's address, then the status exchange itself.
    const std::vector<std::uint8_t> connect = {0x05, 0x01, 0x00, 0x01, 192, 0, 2, 10, 0x63, 0xDD};
    // Three greeting bytes and ten CONNECT bytes precede the game traffic; asserting them first
    // keeps the iterators below within the buffer.
    ASSERT_GE(got[0].size(), 13u);
    // The port travels high byte first: 0x63DD is 99 * 256 + 221 = 25565.
    EXPECT_EQ(std::vector<std::uint8_t>(got[0].begin() + 3, got[0].begin() + 13), connect);
    EXPECT_EQ(std::string(got[0].begin() + 13, got[0].end()),
              buildJavaHandshake("mc.example", 25565) + std::string(kJavaStatusRequest));
}

TEST_F(ProxiedQuery, LegacyPingTakesTheProxyToo) {
    // A kick too long to be mistaken for a short modern packet, so the modern
    // reader fails on it at once. The same script serves both connections:
    // on the second it answers once the first bytes of the longer legacy ping
    // are in, and takes the rest while it holds the connection.
    const std::size_t requestSize = buildJavaHandshake("mc.example", 25565).size() + kJavaStatusRequest.size();
    // The kick's fields are separated by "§": the MOTD, then 2 players online, then a maximum of
    // 20, which is the value checked below.
    const std::string kick = test::legacyKick(u"An old server that pads its MOTD well past sixty-four units§2§20");
    FakeSocks5 proxy(connectThen({fake::read(requestSize), fake::write(toBytes(kick)), fake::hold()}));
    auto pool = poolWith(proxy.line());
    QueryOutcome o = runSync(queryJavaStatus(ctx, cfg, pool.get(), "mc.example", kTarget, 25565));
    ASSERT_FALSE(o.err) << o.err->text();
    EXPECT_TRUE(o.result.legacyPing);
    EXPECT_EQ(o.result.proxyUsed, "4");
    EXPECT_EQ(o.result.playersMax, 20);

    ASSERT_TRUE(proxy.waitConnectionsDone());
    auto got = proxy.received();
    // The fallback dials the proxy again instead of reusing the first tunnel, hence two recorded
    // connections, the modern attempt at index 0 and the legacy ping at index 1.
    ASSERT_EQ(got.size(), 2u);
    // CONNECT, then the legacy ping on the second connection.
    ASSERT_GE(got[1].size(), 13u);
    EXPECT_EQ(std::vector<std::uint8_t>(got[1].begin() + 3, got[1].begin() + 13),
              (std::vector<std::uint8_t>{0x05, 0x01, 0x00, 0x01, 192, 0, 2, 10, 0x63, 0xDD}));
    EXPECT_EQ(std::string(got[1].begin() + 13, got[1].end()), buildLegacyPing("mc.example", 25565));
}

TEST_F(ProxiedQuery, JavaKeepsTheLabelWhenTheExchangeFails) {
    // The tunnel opens and then stays silent, so the failure belongs to the exchange with the
    // server and the proxy has already earned its label.
    FakeSocks5 proxy(connectThen({fake::hold()}));
    auto pool = poolWith(proxy.line());
    QueryOutcome o = runSync(queryJavaStatus(ctx, cfg, pool.get(), "mc.example", kTarget, 25565));
    ASSERT_TRUE(o.err);
    EXPECT_FALSE(o.result.success);
    EXPECT_EQ(o.result.proxyUsed, "4");
    EXPECT_NE(o.err->text().find(": i/o timeout"), std::string::npos) << o.err->text();
    EXPECT_EQ(o.result.error, "");  // the run masks it
}

TEST_F(ProxiedQuery, JavaProxyFailureLeavesNoLabel) {
    // The answer 0xFF turns down the offered method, so the dialogue ends before any CONNECT. With
    // no tunnel there is no proxy to name, while host and ip are still filled in.
    FakeSocks5 proxy({fake::read(3), fake::write({0x05, 0xFF}), fake::close()});
    auto pool = poolWith(proxy.line());
    QueryOutcome o = runSync(queryJavaStatus(ctx, cfg, pool.get(), "mc.example", kTarget, 25565));
    ASSERT_TRUE(o.err);
    EXPECT_EQ(o.err->text(), "proxy handshake error: no acceptable auth methods");
    EXPECT_EQ(o.result.proxyUsed, "");
    EXPECT_EQ(o.result.host, "mc.example");
    EXPECT_EQ(o.result.ip, "192.0.2.10");
}

// The relay: unwraps the SOCKS5 UDP header and answers with a wrapped pong.
FakeBedrockServer::Responder wrappedPong(std::string id) {
    return [id = std::move(id)](std::string_view dg) -> std::optional<std::string> {
        // The header is ten bytes for an IPv4 address: two reserved, one fragment number, one
        // address type, four of address, two of port. The check has to precede substr(10), which
        // throws when the datagram is shorter than that.
        if (dg.size() < 10) return std::nullopt;
        // The request's own header is sent back unchanged, so the pong carries the address of the
        // target that was pinged.
        return std::string(dg.substr(0, 10)) + test::bedrockPong(id, dg.substr(10));
    };
}

TEST_F(ProxiedQuery, BedrockPingThroughTheRelay) {
    // The relay is built before the proxy, because the proxy's script announces the relay's port
    // to the client.
    FakeBedrockServer relay(wrappedPong("X;§aRelayed;1;1.21.0;5;50"));
    FakeSocks5 proxy(fake::udpAssociateOk(relay.port()));
    auto pool = poolWith(proxy.line());
    QueryOutcome o = runSync(queryBedrockStatus(ctx, cfg, pool.get(), "be.example", kTarget, 19132));
    ASSERT_FALSE(o.err) << o.err->text();
    EXPECT_EQ(o.result.proxyUsed, "4");
    EXPECT_EQ(o.result.host, "be.example");
    EXPECT_EQ(o.result.ip, "192.0.2.10");
    EXPECT_EQ(o.result.port, 19132);
    EXPECT_EQ(o.result.motdPlain, "Relayed");
    EXPECT_EQ(o.result.playersMax, 50);

    auto pings = relay.pings();
    ASSERT_EQ(pings.size(), 1u);
    // Asserting the exact size makes the substr and the index below valid.
    ASSERT_EQ(pings[0].size(), 10u + kBedrockPingSize);
    EXPECT_EQ(pings[0].substr(0, 10), std::string("\x00\x00\x00\x01\xC0\x00\x02\x0A\x4A\xBC", 10));
    EXPECT_EQ(pings[0][10], '\x01');
}

TEST_F(ProxiedQuery, BedrockFailuresNameTheTargetAndMaskTheError) {
    struct Case {
        const char* name;
        FakeBedrockServer::Responder relay;
        // The time-out text holds two ports that differ from run to run, which a plain comparison
        // could not allow for.
        std::string error;  // a regular expression
    } cases[] = {
        {"silent relay", FakeBedrockServer::silent(), R"(read udp 127\.0\.0\.1:\d+->127\.0\.0\.1:\d+: i/o timeout)"},
        {"short relay datagram", FakeBedrockServer::fixed("\x00\x00\x00\x01"), "short udp datagram"},
        {"bad pong inside", FakeBedrockServer::fixed(std::string("\x00\x00\x00\x01\x7F\x00\x00\x01\x4A\xBC", 10) + "x"),
         "invalid bedrock response"},
    };
    // The bad pong has a full ten-byte header and one byte of payload, so it passes the length
    // check and fails only as a Bedrock answer.
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeBedrockServer relay(c.relay);
        FakeSocks5 proxy(fake::udpAssociateOk(relay.port()));
        auto pool = poolWith(proxy.line());
        QueryOutcome o = runSync(queryBedrockStatus(ctx, cfg, pool.get(), "be.example", kTarget, 19132));
        ASSERT_TRUE(o.err);
        // regex_match has to cover the whole text, so extra words before or after the message fail
        // the case too.
        EXPECT_TRUE(std::regex_match(o.err->text(), std::regex(c.error))) << o.err->text();
        // The record names the target and masks the text, so the relay's
        // address never shows in an answer.
        EXPECT_EQ(o.result.error, "");  // the run masks it
        EXPECT_EQ(sanitizeErrorMessage(&*o.err).find("127.0.0.1"), std::string::npos) << o.err->text();
        // Unlike the Java query, which keeps the label once its tunnel is open, a failed Bedrock
        // query names no proxy even though the association itself succeeded.
        EXPECT_EQ(o.result.proxyUsed, "");
        EXPECT_EQ(o.result.type, "bedrock");
        EXPECT_EQ(o.result.host, "be.example");
        EXPECT_EQ(o.result.ip, "192.0.2.10");
        EXPECT_EQ(o.result.port, 19132);
    }

    // Here the proxy refuses at the greeting, before any association, so no relay is needed and
    // the case stands outside the loop.
    FakeSocks5 refusing({fake::read(3), fake::write({0x05, 0xFF}), fake::close()});
    auto pool = poolWith(refusing.line());
    QueryOutcome o = runSync(queryBedrockStatus(ctx, cfg, pool.get(), "be.example", kTarget, 19132));
    ASSERT_TRUE(o.err);
    EXPECT_EQ(o.err->text(), "proxy handshake error: no acceptable auth methods");
    EXPECT_EQ(o.result.error, "");  // the run masks it
    EXPECT_EQ(o.result.proxyUsed, "");
    EXPECT_EQ(o.result.type, "bedrock");
}

}  // namespace
}  // namespace strovik
