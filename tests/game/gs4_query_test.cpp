// The GS4 query: its pure encoders and decoders, and the exchange against a
// scripted server on loopback.
#include "game/gs4_query.hpp"
#include "game/mc_query.hpp"
#include "game_test_util.hpp"

#include "../support/fake_query.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <string>
#include <vector>

namespace strovik {
namespace {

using namespace std::chrono_literals;
using test::FakeBedrockServer;
using test::Gs4Script;
using test::runSync;

// Each byte is below 0x10, so the mask of gs4SessionId would leave this id as it is.
constexpr std::uint32_t kSession = 0x01020304;
// The same id in network byte order, as replies carry it.
const std::string kSessionBytes("\x01\x02\x03\x04", 4);

std::span<const std::uint8_t> bytes(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// The token part is taken as given, with or without its NUL, so that a case can leave the
// terminator out.
std::string handshakeReply(std::string_view tokenPart) { return "\x09" + kSessionBytes + std::string(tokenPart); }

TEST(Gs4Query, RequestsCarryTheMaskedSessionAndTheToken) {
    // The mask clears the high four bits of every byte: 1A becomes 0A, 2B becomes 0B.
    EXPECT_EQ(gs4SessionId(0xFFFFFFFF), 0x0F0F0F0Fu);
    EXPECT_EQ(gs4SessionId(0x1A2B3C4D), 0x0A0B0C0Du);
    const auto h = buildGs4Handshake(0x0A0B0C0D);
    EXPECT_EQ(std::vector<std::uint8_t>(h.begin(), h.end()),
              (std::vector<std::uint8_t>{0xFE, 0xFD, 0x09, 0x0A, 0x0B, 0x0C, 0x0D}));
    // The token goes out as a big-endian two's complement number, -2 as FF FF FF FE. The four zero
    // bytes after it ask for the full stat and bring the request to 15 bytes.
    const auto s = buildGs4FullStat(0x0A0B0C0D, -2);
    EXPECT_EQ(std::vector<std::uint8_t>(s.begin(), s.end()),
              (std::vector<std::uint8_t>{0xFE, 0xFD, 0x00, 0x0A, 0x0B, 0x0C, 0x0D, 0xFF, 0xFF, 0xFF, 0xFE, 0, 0, 0, 0}));
}

// The token is a decimal text ended by a NUL and must fit a signed 32-bit number: both limits
// pass, one step beyond either fails. A plus sign, a leading space or a stray letter is refused,
// not skipped. What follows the NUL is ignored.
TEST(Gs4Query, HandshakeReplies) {
    struct Case {
        std::string reply;
        std::optional<std::int32_t> token;
        const char* error;
    };
    // Lengths are spelled out because the texts hold a NUL: seven digits and the terminator make 8
    // bytes, and without that 8 the string would stop before the NUL and meet a different error.
    const Case cases[] = {
        {handshakeReply(std::string("9513307\0", 8)), 9513307, nullptr},
        {handshakeReply(std::string("-123\0", 5)), -123, nullptr},
        {handshakeReply(std::string("2147483647\0", 11)), 2147483647, nullptr},
        {handshakeReply(std::string("-2147483648\0", 12)), INT32_MIN, nullptr},
        {handshakeReply(std::string("0\0trailing", 10)), 0, nullptr},
        {handshakeReply(std::string("2147483648\0", 11)), {}, "invalid query challenge token"},
        {handshakeReply(std::string("-2147483649\0", 12)), {}, "invalid query challenge token"},
        {handshakeReply(std::string("99999999999999999999999\0", 24)), {}, "invalid query challenge token"},
        {handshakeReply(std::string("12a\0", 4)), {}, "invalid query challenge token"},
        {handshakeReply(std::string("+5\0", 3)), {}, "invalid query challenge token"},
        {handshakeReply(std::string(" 5\0", 3)), {}, "invalid query challenge token"},
        {handshakeReply(std::string("\0", 1)), {}, "invalid query challenge token"},
        {handshakeReply("9513307"), {}, "unterminated query challenge token"},
        {handshakeReply(""), {}, "unterminated query challenge token"},
        {std::string("\x00", 1) + kSessionBytes + std::string("1\0", 2), {}, "unexpected query packet type"},
        {std::string("\x09\x01\x02\x03\x05", 5) + std::string("1\0", 2), {}, "query session id mismatch"},
        {std::string("\x09\x01\x02", 3), {}, "short query reply"},
        {"", {}, "short query reply"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.reply));
        auto r = parseGs4Handshake(bytes(c.reply), kSession);
        if (c.token) {
            ASSERT_TRUE(r) << r.error().text();
            EXPECT_EQ(*r, *c.token);
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().text(), c.error);
        }
    }
}

// One good reply is parsed first, then cut or altered at chosen offsets. The first five bytes are
// type and session id, the next eleven a fixed header, so the stat text starts at 16: a cut at 15
// damages the header, a cut at 16 leaves no stat text at all.
TEST(Gs4Query, FullStatReplies) {
    Gs4Script full;
    full.stat.push_back({"plugins", "Paper: A 1; B 2"});  // a repeated key: the last one counts
    const std::string good = test::gs4StatReply(kSessionBytes, full);
    // No players and only a hostname still make a valid reply; the fields it does not mention stay
    // empty.
    Gs4Script empty;
    empty.players.clear();
    empty.stat = {{"hostname", "x"}};
    const std::string noPlayers = test::gs4StatReply(kSessionBytes, empty);

    auto stat = parseGs4FullStat(bytes(good), kSession);
    ASSERT_TRUE(stat) << stat.error().text();
    EXPECT_EQ(stat->map, "world");
    EXPECT_EQ(stat->gameType, "SMP");
    EXPECT_EQ(stat->plugins, "Paper: A 1; B 2");
    EXPECT_EQ(stat->players, (std::vector<std::string>{"Alice", "Bob"}));

    auto none = parseGs4FullStat(bytes(noPlayers), kSession);
    ASSERT_TRUE(none) << none.error().text();
    EXPECT_TRUE(none->players.empty());
    EXPECT_EQ(none->map, "");

    // kvEnd is the NUL that ends the last value. The NUL after it is an empty key, which closes
    // the section, so kvEnd + 1 bytes hold a stat still open, and kvEnd + 2 bytes a closed one
    // without its player section.
    const std::size_t kvEnd = good.find(std::string("\0\0\x01player_", 10));
    ASSERT_NE(kvEnd, std::string::npos);
    struct Bad {
        std::string reply;
        const char* error;
    };
    // The player list ends in the same way, with the last name's NUL and an empty name, hence
    // losing one byte or two gives the same error.
    const Bad bad[] = {
        {good.substr(0, good.size() - 1), "unterminated query player list"},
        {good.substr(0, good.size() - 2), "unterminated query player list"},
        {good.substr(0, kvEnd + 2), "missing query player section"},
        {good.substr(0, kvEnd + 1), "unterminated query stat"},
        {good.substr(0, kvEnd), "unterminated query stat"},
        {good.substr(0, 20), "unterminated query stat"},
        {good.substr(0, 16), "unterminated query stat"},
        {good.substr(0, 15), "invalid query stat header"},
        {std::string(1, '\0') + kSessionBytes + std::string("splitnum\0\x81\0", 11) + good.substr(16), "invalid query stat header"},
        {"\x09" + good.substr(1), "unexpected query packet type"},
        {good.substr(0, 4) + "\x05" + good.substr(5), "query session id mismatch"},
        {good.substr(0, 4), "short query reply"},
    };
    for (const auto& b : bad) {
        SCOPED_TRACE(testing::PrintToString(b.reply));
        auto r = parseGs4FullStat(bytes(b.reply), kSession);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().text(), b.error);
    }
}

// Oversized or invalid text is cut or repaired, not refused: of 5000 names the first 4096 stay, so
// the last one kept is p4095.
TEST(Gs4Query, FullStatKeepsBoundedValidText) {
    Gs4Script s;
    s.players.clear();
    for (int i = 0; i < 5000; ++i) s.players.push_back("p" + std::to_string(i));
    // 40 letters and 13 two-byte characters make 66 bytes, of which 64 are expected back.
    s.players[0] = std::string(40, 'x') + "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9";
    s.players[1] = "bad\xFF";
    s.stat = {{"map", std::string(kGs4MaxFieldBytes + 10, 'm')}};
    const std::string reply = test::gs4StatReply(kSessionBytes, s);
    auto r = parseGs4FullStat(bytes(reply), kSession);
    ASSERT_TRUE(r) << r.error().text();
    ASSERT_EQ(r->players.size(), kGs4MaxPlayers);
    // Cut where a character starts: 40 bytes and 12 two-byte characters.
    EXPECT_EQ(r->players[0], std::string(40, 'x') + s.players[0].substr(40, 24));
    EXPECT_EQ(r->players[1], "bad\xEF\xBF\xBD");
    EXPECT_EQ(r->players.back(), "p4095");
    EXPECT_EQ(r->map, std::string(kGs4MaxFieldBytes, 'm'));
}

// The text is split at the first colon followed by a space, software before it and plugins,
// separated by semicolons, after it. "A: b: c" therefore has the one plugin "b: c", while
// "Spigot:x", with no space, has no software part and counts whole as a plugin. Plugin names are
// trimmed and empty ones dropped.
TEST(Gs4Query, PluginsText) {
    struct Case {
        const char* text;
        const char* software;
        std::vector<std::string> plugins;
    };
    const Case cases[] = {
        {"", "", {}},
        {"CraftBukkit on Bukkit 1.2.5-R4.0: WorldEdit 5.3; CommandBook 2.1", "CraftBukkit on Bukkit 1.2.5-R4.0",
         {"WorldEdit 5.3", "CommandBook 2.1"}},
        {"Paper on 1.20.4", "", {"Paper on 1.20.4"}},
        {"Paper: ", "Paper", {}},
        {"A: b: c", "A", {"b: c"}},
        {"Spigot:x", "", {"Spigot:x"}},
        {" ; ;x ;", "", {"x"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        Gs4Plugins p = splitGs4Plugins(c.text);
        EXPECT_EQ(p.software, c.software);
        EXPECT_EQ(p.plugins, c.plugins);
    }
}

// What the status already gave has priority. Software of its own is kept while the plugins are
// still filled in, but plugins of its own leave both fields untouched, so the software stays empty
// in the last case.
TEST(Gs4Query, StatFillsWhatTheStatusLeftOpen) {
    Gs4Stat stat;
    stat.map = "world";
    stat.plugins = "Paper on 1.21: A 1; B 2";
    QueryResult bare;
    applyGs4Stat(bare, stat);
    EXPECT_EQ(bare.queryPlayers, std::vector<std::string>{});
    EXPECT_EQ(bare.map, "world");
    EXPECT_EQ(bare.gameType, "");
    EXPECT_EQ(bare.software, "Paper on 1.21");
    EXPECT_EQ(bare.plugins, (std::vector<std::string>{"A 1", "B 2"}));

    QueryResult withSoftware;
    withSoftware.software = "Purpur";
    applyGs4Stat(withSoftware, stat);
    EXPECT_EQ(withSoftware.software, "Purpur");
    EXPECT_EQ(withSoftware.plugins, (std::vector<std::string>{"A 1", "B 2"}));

    QueryResult withPlugins;
    withPlugins.plugins = {"Own"};
    applyGs4Stat(withPlugins, stat);
    EXPECT_EQ(withPlugins.software, "");
    EXPECT_EQ(withPlugins.plugins, std::vector<std::string>{"Own"});
}

class Gs4Exchange : public ::testing::Test {
protected:
    Gs4Outcome run(const FakeBedrockServer& server, QuerySettings settings = {}) {
        Gs4Outcome out;
        // The closure is a temporary, yet it lives until runSync returns, so its references to
        // out, settings and server hold for the whole coroutine.
        runSync([&]() -> boost::asio::awaitable<void> {
            const Context ctx = Context::withTimeout(10s);
            co_await queryGs4Into(out, ctx, settings, nullptr, server.ip(), server.port());
        }());
        return out;
    }
};

TEST_F(Gs4Exchange, HandshakeThenFullStat) {
    Gs4Script s;
    // A negative token takes the sign through the handshake text and into the second request.
    s.token = -7;
    s.players.clear();
    // With their NULs the names alone come to 53,890 bytes, so the client has to take in a
    // datagram far larger than an Ethernet frame.
    for (int i = 0; i < 5000; ++i) s.players.push_back("player" + std::to_string(i));
    FakeBedrockServer server(test::gs4Responder(s));
    Gs4Outcome o = run(server);
    ASSERT_FALSE(o.err) << o.err->text();
    ASSERT_TRUE(o.stat);
    EXPECT_EQ(o.stat->map, "world");
    EXPECT_EQ(o.stat->gameType, "SMP");
    ASSERT_EQ(o.stat->players.size(), kGs4MaxPlayers);
    EXPECT_EQ(o.stat->players.front(), "player0");

    // Exactly two packets may go out. Their sizes are asserted first, because the checks after
    // them read fixed positions.
    auto got = server.pings();
    ASSERT_EQ(got.size(), 2u);
    ASSERT_EQ(got[0].size(), kGs4HandshakeSize);
    ASSERT_EQ(got[1].size(), kGs4FullStatSize);
    EXPECT_EQ(got[0].substr(0, 3), "\xFE\xFD\x09");
    EXPECT_EQ(got[1].substr(0, 3), std::string("\xFE\xFD\x00", 3));
    // Both requests must name the same session, and each of its bytes must have the high four bits
    // clear.
    EXPECT_EQ(got[0].substr(3, 4), got[1].substr(3, 4));
    for (char c : got[0].substr(3, 4)) EXPECT_EQ(static_cast<unsigned char>(c) & 0xF0, 0);
}

// Silence from the server ends as a timeout with its own code, while a reply that came but cannot
// be used is ErrorCode::other. A stale token looks like silence, since the server does not answer
// it.
TEST_F(Gs4Exchange, Failures) {
    struct Case {
        const char* name;
        FakeBedrockServer::Responder responder;
        const char* error;  // a regular expression
        ErrorCode code;
    };
    Gs4Script wrongSession;
    wrongSession.wrongSession = true;
    Gs4Script staleToken;
    staleToken.expectToken = 1;
    Gs4Script badToken;
    badToken.tokenText = "abc";
    Gs4Script cut;
    cut.cutStat = 1;
    // Ports differ from run to run, so the pattern takes any digits there. The cases keep a
    // pointer into this string, which has to outlive them.
    const std::string timeout = R"(read udp 127\.0\.0\.1:\d+->127\.0\.0\.1:\d+: i/o timeout)";
    Case cases[] = {
        {"query off", FakeBedrockServer::silent(), timeout.c_str(), ErrorCode::timedOut},
        {"stale token ignored", test::gs4Responder(staleToken), timeout.c_str(), ErrorCode::timedOut},
        {"other session", test::gs4Responder(wrongSession), "query session id mismatch", ErrorCode::other},
        {"token not a number", test::gs4Responder(badToken), "invalid query challenge token", ErrorCode::other},
        {"cut full stat", test::gs4Responder(cut), "unterminated query player list", ErrorCode::other},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeBedrockServer server(c.responder);
        Gs4Outcome o = run(server);
        // A failure leaves no partial stat behind, not even when only the last byte of the reply
        // is lost.
        EXPECT_FALSE(o.stat);
        ASSERT_TRUE(o.err);
        // regex_match compares the whole text, so extra words around the expected error fail the
        // row.
        EXPECT_TRUE(std::regex_match(o.err->text(), std::regex(c.error))) << o.err->text();
        EXPECT_EQ(o.err->code(), c.code);
    }
}

TEST_F(Gs4Exchange, RefusedTargetIsNeverSent) {
    FakeBedrockServer server(test::gs4Responder({}));
    QuerySettings settings;
    // The scripted server stands on loopback, which this range covers.
    auto deny = AddressRanges::parse("127.0.0.0/8");
    ASSERT_TRUE(deny);
    settings.targetDeny = *deny;
    Gs4Outcome o = run(server, settings);
    ASSERT_TRUE(o.err);
    EXPECT_EQ(o.err->code(), ErrorCode::targetNotAllowed);
    // The refusal has to come before the first packet: not even the handshake may reach the
    // server.
    EXPECT_EQ(server.queries(), 0);
}

}  // namespace
}  // namespace strovik
