/*
 * Tests the Bedrock status query in two layers. The first tests give hand-made bytes to the parts
 * that need no network: number parsing, latency, ping layout and pong parsing. The BedrockQuery
 * tests then run the whole query over loopback UDP against FakeBedrockServer, which records the
 * pings it gets and answers as its responder says. A failed query still returns a record naming
 * its target, with the error beside it, and expectFailedRecord holds both layers to that.
 */
#include "game/mc_bedrock.hpp"
#include "records/masking.hpp"
#include "game_test_util.hpp"
#include "proxy/proxy_list.hpp"

#include "../support/fake_game_servers.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <regex>
#include <string>

namespace strovik {
namespace {

using namespace std::chrono_literals;
using test::FakeBedrockServer;
using test::runSync;

std::span<const std::uint8_t> bytes(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// A failed query's record names the target tried and holds the masked error
// text; the error beside it is whole.
void expectFailedRecord(const QueryOutcome& o, std::string_view text, std::string_view host, std::string_view ip,
                        std::int64_t port) {
    // A fatal assertion leaves only this helper and not the test that called it, so callers that
    // read o.err themselves assert it first.
    ASSERT_TRUE(o.err);
    EXPECT_EQ(o.err->text(), text);
    const QueryResult& r = o.result;
    EXPECT_EQ(r.error, "");  // the run masks it
    EXPECT_EQ(r.type, "bedrock");
    EXPECT_EQ(r.host, host);
    EXPECT_EQ(r.ip, ip);
    EXPECT_EQ(r.port, port);
    // This and the zero latency hold even when a proxy and a time were known: ParsePongs passes
    // "4" and 12, and a refused reply must drop both.
    EXPECT_EQ(r.proxyUsed, "");
    EXPECT_FALSE(r.success);
    EXPECT_FALSE(r.online);
    EXPECT_EQ(r.latencyMs, 0);
    EXPECT_EQ(r.motdLegacy, "");
    EXPECT_EQ(r.versionName, "");
}

TEST(Bedrock, ParseClampedInt) {
    struct Case {
        const char* in;
        std::int64_t out;
    } cases[] = {
        {"3", 3},
        {"-3", -3},
        {"+7", 7},
        {"007", 7},
        {"", 0},
        {"abc", 0},
        {" 5", 0},
        {"5 ", 0},
        {"+", 0},
        {"-", 0},
        {"1.5", 0},
        {"0x10", 0},
        {"99999999999999999999", INT64_MAX},
        {"9223372036854775807", INT64_MAX},
        {"9223372036854775808", INT64_MAX},
        {"-9223372036854775808", INT64_MIN},
        {"-9223372036854775809", INT64_MIN},
        {"-99999999999999999999999", INT64_MIN},
        {"99999999999999999999x", 0},
    };
    // Bad syntax is decided before size: twenty nines give INT64_MAX, but the same digits followed
    // by x give 0. Signs and leading zeros are accepted, spaces are not. The rows around
    // 9223372036854775807 mark where clamping begins.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(parseClampedInt(c.in), c.out);
    }
}

TEST(Bedrock, LatencyIsHalfTheRoundTrip) {
    struct Case {
        std::int64_t rtt, latency;
    } cases[] = {{0, 0}, {1, 1}, {2, 1}, {3, 1}, {7, 3}, {100, 50}};
    // Halving rounds down, so 7 gives 3, but a round trip of 1 gives 1 instead of 0. In that way a
    // measured time does not look like none.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rtt);
        EXPECT_EQ(bedrockLatency(c.rtt), c.latency);
    }
}

TEST(Bedrock, PingLayout) {
    const std::uint8_t guid[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    // Each byte of the time has its own value, so a wrong byte order would show. The 33 bytes are
    // one of id, eight of time with the high byte first, sixteen of magic and the eight GUID bytes
    // as given.
    auto p = buildBedrockPing(0x0102030405060708, guid);
    const std::uint8_t expected[33] = {0x01, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x00, 0xFF,
                                       0xFF, 0x00, 0xFE, 0xFE, 0xFE, 0xFE, 0xFD, 0xFD, 0xFD, 0xFD, 0x12,
                                       0x34, 0x56, 0x78, 1,    2,    3,    4,    5,    6,    7,    8};
    EXPECT_EQ(std::memcmp(p.data(), expected, 33), 0);
}

TEST(Bedrock, ParsePongs) {
    struct Case {
        const char* name;
        std::string payload;
        std::string error;  // empty: success
        std::string legacy, plain, version;
        std::int64_t online, max;
    } cases[] = {
        {"full id string", test::bedrockPong("X;§aHi;800;1.21.0;3;20;9;W"), "", "§aHi", "Hi", "1.21.0", 3, 20},
        {"exactly six fields", test::bedrockPong("MCPE;m;1;v;+7;-3"), "", "m", "m", "v", 7, -3},
        {"five fields", test::bedrockPong("X;Hi;800;1.21.0;3"), "", "", "", "", 0, 0},
        {"empty id string", test::bedrockPong(""), "", "", "", "", 0, 0},
        {"unreadable counts", test::bedrockPong("X;m;1;v;abc; 5"), "", "m", "m", "v", 0, 0},
        {"huge count", test::bedrockPong("X;m;1;v;99999999999999999999;"), "", "m", "m", "v", INT64_MAX, 0},
        {"bytes after the id string", test::bedrockPong("X;m;1;v;1;2") + "tail", "", "m", "m", "v", 1, 2},
        {"any bytes in the skipped part", [] {
             std::string p = test::bedrockPong("X;m;1;v;1;2");
             // Bytes 1 to 32 are overwritten, which leaves the id at 0 and the id string's length
             // at 33 and 34. A reply is therefore accepted whatever its time, GUID and magic hold.
             for (int i = 1; i < 33; ++i) p[i] = static_cast<char>(0xAA);
             return p;
         }(), "", "m", "m", "v", 1, 2},
        {"34 bytes", test::bedrockPong("").substr(0, 34), "invalid bedrock response", "", "", "", 0, 0},
        {"empty", "", "invalid bedrock response", "", "", "", 0, 0},
        {"35 bytes, other id", [] {
             std::string p = test::bedrockPong("");
             p[0] = 0x1D;
             return p;
         }(), "unexpected bedrock packet id", "", "", "", 0, 0},
        {"id string longer than the reply", test::bedrockPong("X;m;1;v;1;2").substr(0, 40), "short bedrock id string", "", "", "", 0, 0},
    };
    // A reply needs 35 bytes even when its id string is empty. Fewer than six fields still count
    // as success, since the server did answer, but fill in nothing. The cut at 40 bytes keeps 5 of
    // the 11 announced.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QueryOutcome o = parseBedrockResponse("host", "192.0.2.1", 19132, "4", 12, bytes(c.payload));
        if (!c.error.empty()) {
            expectFailedRecord(o, c.error, "host", "192.0.2.1", 19132);
            continue;
        }
        ASSERT_FALSE(o.err) << o.err->text();
        const QueryResult& r = o.result;
        EXPECT_EQ(r.type, "bedrock");
        EXPECT_TRUE(r.success);
        EXPECT_TRUE(r.online);
        EXPECT_EQ(r.host, "host");
        EXPECT_EQ(r.ip, "192.0.2.1");
        EXPECT_EQ(r.port, 19132);
        EXPECT_EQ(r.proxyUsed, "4");
        EXPECT_EQ(r.latencyMs, 12);
        EXPECT_EQ(r.motdLegacy, c.legacy);
        EXPECT_EQ(r.motdPlain, c.plain);
        EXPECT_EQ(r.versionName, c.version);
        EXPECT_EQ(r.playersOnline, c.online);
        EXPECT_EQ(r.playersMax, c.max);
        EXPECT_EQ(r.error, "");
    }
}

TEST(Bedrock, PongWorldFields) {
    struct Case {
        const char* name;
        std::string id;
        std::string edition, guid, level, mode;
        std::int64_t protocol;
    } cases[] = {
        {"every field", "MCEE;m;712;v;1;2;42;Level;Creative;1;19132;19133;", "MCEE", "42", "Level", "Creative", 712},
        {"six fields only", "MCPE;m;-5;v;1;2", "MCPE", "", "", "", -5},
        {"level name without a game mode", "MCPE;m;x;v;1;2;7;L", "MCPE", "7", "L", "", 0},
        {"five fields say nothing", "MCPE;m;1;v;1", "", "", "", "", 0},
    };
    // Fields are taken by position: edition, MOTD, protocol, version, two counts, then GUID, level
    // name and game mode. Without the first six nothing is filled in, while the last three are
    // taken as far as they go. An unreadable protocol such as x becomes 0.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QueryOutcome o = parseBedrockResponse("host", "192.0.2.1", 19132, "", 1, bytes(test::bedrockPong(c.id)));
        ASSERT_FALSE(o.err);
        EXPECT_EQ(o.result.edition, c.edition);
        EXPECT_EQ(o.result.serverGuid, c.guid);
        EXPECT_EQ(o.result.levelName, c.level);
        EXPECT_EQ(o.result.gameMode, c.mode);
        EXPECT_EQ(o.result.protocol, c.protocol);
    }
}

class BedrockQuery : public ::testing::Test {
protected:
    QuerySettings cfg;
    // The ten seconds start when the fixture is built, afresh for each test, and are well above
    // the query's own two-second wait, so that shorter limit is the one a silent server meets.
    Context ctx = Context::withTimeout(10s);

    QueryOutcome query(const FakeBedrockServer& s, std::string host = "bedrock.example") {
        return runSync(queryBedrockStatus(ctx, cfg, nullptr, host, s.ip(), s.port()));
    }
};

TEST_F(BedrockQuery, AnswersFromAFakeServer) {
    FakeBedrockServer server(
        FakeBedrockServer::pong("MCPE;§aHi §gthere;800;1.21.0;3;20;13253860892328930865;§lMy world;Survival;1;19132;19133;"));
    QueryOutcome o = query(server);
    ASSERT_FALSE(o.err) << o.err->text();
    EXPECT_EQ(o.result.motdHtml, R"(<span class="mc-a">Hi </span><span class="mc-g">there</span>)");
    EXPECT_EQ(o.result.protocol, 800);
    EXPECT_EQ(o.result.edition, "MCPE");
    // The GUID is kept as text: this one is larger than INT64_MAX and would be clamped as a
    // number.
    EXPECT_EQ(o.result.serverGuid, "13253860892328930865");
    // Unlike motdPlain, the level name keeps its formatting codes.
    EXPECT_EQ(o.result.levelName, "§lMy world");
    EXPECT_EQ(o.result.gameMode, "Survival");
    EXPECT_EQ(o.result.type, "bedrock");
    EXPECT_EQ(o.result.host, "bedrock.example");
    EXPECT_EQ(o.result.ip, "127.0.0.1");
    EXPECT_EQ(o.result.port, server.port());
    EXPECT_EQ(o.result.motdPlain, "Hi there");
    EXPECT_EQ(o.result.motdLegacy, "§aHi §gthere");
    EXPECT_EQ(o.result.versionName, "1.21.0");
    EXPECT_EQ(o.result.playersOnline, 3);
    EXPECT_EQ(o.result.playersMax, 20);
    EXPECT_EQ(o.result.proxyUsed, "");
    EXPECT_GE(o.result.latencyMs, 0);

    // The ping: id, a current time, the magic, a GUID.
    ASSERT_EQ(server.pings().size(), 1u);
    const std::string ping = server.pings()[0];
    ASSERT_EQ(ping.size(), 33u);
    EXPECT_EQ(ping[0], '\x01');
    std::int64_t sent = 0;
    // The cast to an unsigned byte stops values from 0x80 up from spreading sign bits over the
    // bytes already shifted in.
    for (int i = 1; i < 9; ++i) sent = (sent << 8) | static_cast<std::uint8_t>(ping[i]);
    const auto now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    EXPECT_LE(sent, now);
    // The ping carries nanoseconds since the Unix epoch. A minute of slack allows for a slow run
    // but still rejects a time sent in seconds or milliseconds.
    EXPECT_GT(sent, now - std::int64_t{60} * 1000000000);
    EXPECT_EQ(std::memcmp(ping.data() + 9, kRakNetMagic.data(), 16), 0);
}

TEST_F(BedrockQuery, TwoQueriesSendDifferentGUIDs) {
    FakeBedrockServer server(FakeBedrockServer::pong("X;m;1;v;1;2"));
    ASSERT_FALSE(query(server).err);
    ASSERT_FALSE(query(server).err);
    auto pings = server.pings();
    ASSERT_EQ(pings.size(), 2u);
    // The GUID begins at 1 + 8 + 16 = 25. The times of two pings can differ as well, so only these
    // eight bytes are compared.
    EXPECT_NE(pings[0].substr(25, 8), pings[1].substr(25, 8));
}

TEST_F(BedrockQuery, BadRepliesFailTheRecord) {
    struct Case {
        const char* name;
        std::string reply;
        std::string error;
    } cases[] = {
        {"short reply", test::bedrockPong("").substr(0, 34), "invalid bedrock response"},
        {"wrong id", [] {
             std::string p = test::bedrockPong("");
             p[0] = 0x1D;
             return p;
         }(), "unexpected bedrock packet id"},
        {"id string past the 2048-byte cut", test::bedrockPong(std::string(2100, 'x')), "short bedrock id string"},
    };
    // One server serves all the cases, its responder swapped before each query. In the last case
    // 2048 - 35 = 2013 of the 2100 announced bytes survive the cut, so the length check refuses
    // the reply.
    FakeBedrockServer server(FakeBedrockServer::silent());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server.setResponder(FakeBedrockServer::fixed(c.reply));
        expectFailedRecord(query(server), c.error, "bedrock.example", "127.0.0.1", server.port());
    }
}

TEST_F(BedrockQuery, LongRepliesAreCutNotRefused) {
    // 2048 bytes hold the header and a 2013-byte id string exactly; more bytes follow unread.
    std::string id = "X;m;1;v;1;2;" + std::string(2013 - 12, 'p');
    FakeBedrockServer server(FakeBedrockServer::fixed(test::bedrockPong(id) + std::string(500, 'z')));
    QueryOutcome o = query(server);
    ASSERT_FALSE(o.err) << o.err->text();
    EXPECT_EQ(o.result.playersMax, 2);

    // One more p announces 2014 bytes where only 2013 remain after the cut.
    server.setResponder(FakeBedrockServer::fixed(test::bedrockPong(id + "p")));
    expectFailedRecord(query(server), "short bedrock id string", "bedrock.example", "127.0.0.1", server.port());
}

TEST_F(BedrockQuery, SilentServerTimesOutAfterTwoSeconds) {
    FakeBedrockServer server(FakeBedrockServer::silent());
    QueryOutcome o = query(server);
    ASSERT_TRUE(o.err);
    const std::regex text(R"(read udp 127\.0\.0\.1:\d+->127\.0\.0\.1:(\d+): i/o timeout)");
    std::smatch m;
    // The match points into the error's own string, so o must stay unchanged while m is read. The
    // first port is the client's and changes from run to run; the captured one has to be the
    // server's.
    ASSERT_TRUE(std::regex_match(o.err->text(), m, text)) << o.err->text();
    EXPECT_EQ(m[1].str(), std::to_string(server.port()));
    expectFailedRecord(o, o.err->text(), "bedrock.example", "127.0.0.1", server.port());
    EXPECT_EQ(sanitizeErrorMessage(&*o.err).find("127.0.0.1"), std::string::npos) << o.err->text();
    EXPECT_EQ(server.queries(), 1);
}

TEST_F(BedrockQuery, FailuresBeforeAnyReply) {
    const auto lo = boost::asio::ip::make_address("127.0.0.1");
    expectFailedRecord(runSync(queryBedrockStatus(ctx, cfg, nullptr, "h", std::nullopt, 19132)), "invalid IP", "h",
                       "", 19132);
    // The port is 64 bits wide, so a value no socket can take still reaches the check and comes
    // back unchanged in the record. Cut to 16 bits, 70000 would pass as port 4464.
    expectFailedRecord(runSync(queryBedrockStatus(ctx, cfg, nullptr, "h", lo, 70000)),
                       "dial udp: address 70000: invalid port", "h", "127.0.0.1", 70000);
    expectFailedRecord(runSync(queryBedrockStatus(ctx, cfg, nullptr, "h", lo, -1)),
                       "dial udp: address -1: invalid port", "h", "127.0.0.1", -1);

    // A closed port on loopback answers with an ICMP error, seen by the read.
    std::uint16_t closedPort;
    {
        boost::asio::io_context ioc;
        // Port 0 lets the system choose a free port. Leaving the block closes the socket, so
        // nothing listens there when the query starts.
        boost::asio::ip::udp::socket s(ioc, {lo, 0});
        closedPort = s.local_endpoint().port();
    }
    QueryOutcome o = runSync(queryBedrockStatus(ctx, cfg, nullptr, "h", lo, closedPort));
    ASSERT_TRUE(o.err);
    const std::regex text("read udp 127\\.0\\.0\\.1:\\d+->127\\.0\\.0\\.1:" + std::to_string(closedPort) +
                          ": read: connection refused");
    EXPECT_TRUE(std::regex_match(o.err->text(), text)) << o.err->text();
    expectFailedRecord(o, o.err->text(), "h", "127.0.0.1", closedPort);
}

TEST_F(BedrockQuery, ProxySettingRoutesAwayFromTheDirectPath) {
    FakeBedrockServer server(FakeBedrockServer::pong("X;m;1;v;1;2"));
    cfg.useProxy = true;
    auto pool = newProxyPool();
    // The cast gives both entries one type, which the loop needs to deduce its list. A missing
    // pool and an empty one must both end in an error.
    for (ProxyPool* p : {static_cast<ProxyPool*>(nullptr), pool.get()}) {
        QueryOutcome o = runSync(queryBedrockStatus(ctx, cfg, p, "h", server.ip(), server.port()));
        ASSERT_TRUE(o.err);
        expectFailedRecord(o, o.err->text(), "h", "127.0.0.1", server.port());
    }
    // A proxied query that cannot start must not fall back to a direct ping, which this server
    // would have answered.
    EXPECT_EQ(server.queries(), 0);
}

}  // namespace
}  // namespace strovik
