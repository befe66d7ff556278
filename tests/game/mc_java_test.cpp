/*
 * Runs queryJavaStatus over loopback TCP against FakeJavaServer, whose scripts decide for each
 * connection what is sent, when, and how it ends. The query sends a handshake and status request,
 * reads one length-prefixed packet and turns its JSON into a record. If the server closes or
 * resets without a byte, or sends a kick, the query tries the legacy ping on a second connection
 * within the same time bound. Should that fail too, the first error is the one reported. Many
 * tests count connections, because the count shows which of these paths was taken.
 */
#include "game/java_packets.hpp"
#include "game/legacy_ping.hpp"
#include "game/mc_java.hpp"
#include "records/masking.hpp"
#include "game/varint.hpp"
#include "forge_packing.hpp"
#include "game_test_util.hpp"
#include "records/answer_writer.hpp"
#include "proxy/proxy_list.hpp"

#include "../support/fake_game_servers.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

namespace strovik {
namespace {

using namespace std::chrono_literals;
using test::FakeJavaServer;
using test::JavaScript;
using test::runSync;
using namespace std::string_literals;


const std::string kFavicon = "data:image/png;base64,iVBORw0KGgo=";

// Globals in one source file are initialised from top to bottom, so kFavicon has to stay above
// this document, which is built from it.
const std::string kFullDocument = R"({
    "version": {"name": "Paper 1.21.1", "protocol": 767},
    "players": {"max": 100, "online": 7, "sample": [{"name": "steve", "id": "x"}]},
    "description": "§aHello §lWorld",
    "favicon": ")" + kFavicon + R"(",
    "software": "Paper",
    "modinfo": {"type": "FML", "modList": [{"modid": "forge", "version": "47.1"}, {"modid": "jei"}]},
    "plugins": ["WorldEdit", "Essentials"]
})";

// The coroutine holds references to slot, ctx and cfg while it is suspended, so the caller must
// keep all three alive and in place until the io_context has run dry.
boost::asio::awaitable<void> queryInto(QueryOutcome& slot, const Context& ctx, const QuerySettings& cfg,
                                       boost::asio::ip::address ip, std::uint16_t port) {
    slot = co_await queryJavaStatus(ctx, cfg, nullptr, "h", ip, port);
}

class JavaQuery : public ::testing::Test {
protected:
    QuerySettings cfg;
    // Ten seconds is far more than the one second a query allows itself, so timeouts seen in these
    // tests come from the query's own limit unless a test passes another context.
    Context ctx = Context::withTimeout(10s);

    QueryOutcome query(const FakeJavaServer& s, std::string host = "play.example") {
        return runSync(queryJavaStatus(ctx, cfg, nullptr, host, s.ip(), s.port()));
    }
};

// The error text is left to the callers, since it differs from case to case. What is common is
// checked here: the target is named, and nothing from a partly read answer stays in the record.
void expectFailedRecord(const QueryOutcome& o, std::string_view host, std::string_view ip, std::int64_t port) {
    ASSERT_TRUE(o.err);
    const QueryResult& r = o.result;
    EXPECT_FALSE(r.success);
    EXPECT_FALSE(r.online);
    EXPECT_EQ(r.type, "java");
    EXPECT_EQ(r.host, host);
    EXPECT_EQ(r.ip, ip);
    EXPECT_EQ(r.port, port);
    EXPECT_EQ(r.error, "");  // the run masks it
    EXPECT_EQ(r.playersOnline, 0);
    EXPECT_EQ(r.playersMax, 0);
    EXPECT_EQ(r.motdPlain, "");
    EXPECT_EQ(r.motdHtml, "");
    EXPECT_EQ(r.versionName, "");
    EXPECT_EQ(r.latencyMs, 0);
    EXPECT_TRUE(r.mods.empty());
    EXPECT_TRUE(r.plugins.empty());
    EXPECT_EQ(r.iconUrl, "");
}

TEST_F(JavaQuery, FillsTheRecordFromAFullStatus) {
    FakeJavaServer server(test::javaReply(kFullDocument));
    QueryOutcome o = query(server);

    ASSERT_FALSE(o.err) << o.err->text();
    const QueryResult& r = o.result;
    EXPECT_TRUE(r.success);
    EXPECT_TRUE(r.online);
    EXPECT_EQ(r.type, "java");
    EXPECT_EQ(r.host, "play.example");
    EXPECT_EQ(r.ip, "127.0.0.1");
    EXPECT_EQ(r.port, server.port());
    EXPECT_EQ(r.proxyUsed, "");
    EXPECT_EQ(r.error, "");
    EXPECT_EQ(r.playersOnline, 7);
    EXPECT_EQ(r.playersMax, 100);
    ASSERT_EQ(r.playersSample.size(), 1u);
    EXPECT_EQ(r.playersSample[0].name, "steve");
    EXPECT_EQ(r.playersSample[0].id, "x");
    EXPECT_EQ(r.motdPlain, "Hello World");
    EXPECT_EQ(r.motdLegacy, "§aHello §lWorld");
    // §l adds bold to the green already in force, so the second span carries both classes.
    EXPECT_EQ(r.motdHtml, "<span class=\"mc-a\">Hello </span><span class=\"mc-a mc-l\">World</span>");
    EXPECT_EQ(r.versionName, "Paper 1.21.1");
    EXPECT_EQ(r.protocol, 767);
    EXPECT_EQ(r.software, "Paper");
    // A mod is written as id@version, or as the bare id when the entry has no version.
    EXPECT_EQ(r.mods, (std::vector<std::string>{"forge@47.1", "jei"}));
    EXPECT_EQ(r.plugins, (std::vector<std::string>{"WorldEdit", "Essentials"}));
    EXPECT_EQ(r.iconUrl, "");  // the run stores the favicon and links it
    EXPECT_GE(r.latencyMs, 0);
    // The query leaves the id and source at their defaults.
    EXPECT_EQ(r.id, 0);
    EXPECT_EQ(r.source, "");

    EXPECT_EQ(o.favicon, kFavicon);

    // The handshake announces the host and port as given, then the status request.
    EXPECT_EQ(server.lastRequest(),
              buildJavaHandshake("play.example", server.port()) + std::string(kJavaStatusRequest));
    EXPECT_EQ(server.queries(), 1);
    EXPECT_EQ(server.connections(), 1);
    EXPECT_FALSE(r.legacyPing);
}

TEST_F(JavaQuery, DocumentFormsOverTheWire) {
    struct Case {
        const char* name;
        std::string json;
        std::string plain, legacy, html;
        std::vector<std::string> mods, plugins;
    } cases[] = {
        {"component tree",
         R"({"description":{"text":"A","color":"red","extra":[{"text":"<B>","color":"gold"},"C"]}})", "A<B>C",
         "§cA§6<B>§cC", "<span class=\"mc-c\">A</span><span class=\"mc-6\">&lt;B&gt;</span><span class=\"mc-c\">C</span>",
         {}, {}},
        {"invalid component", R"({"description":{"text":1}})", "<invalid motd>", "<invalid motd>",
         "&lt;invalid motd&gt;", {}, {}},
        {"no description", R"({})", "<unknown motd>", "<unknown motd>", "&lt;unknown motd&gt;", {}, {}},
        {"mods skip unusable entries",
         R"({"description":"","modinfo":{"modList":[{"modid":"a","version":"1.0"},{"modid":"b"},{"modid":""},"c"]}})",
         "", "", "", {"a@1.0", "b"}, {}},
        {"plugins as text", R"({"description":"","plugins":" A; ;B ;"})", "", "", "", {}, {"A", "B"}},
        {"plugins as list", R"({"description":"","plugins":["x",5,""]})", "", "", "", {}, {"x", ""}},
        {"plugins as object", R"({"description":"","plugins":{"names":["y"]}})", "", "", "", {}, {"y"}},
        {"plugins key with case", R"({"description":"","plugins":{"Names":["y"]}})", "", "", "", {}, {}},
        {"plugins as number", R"({"description":"","plugins":5})", "", "", "", {}, {}},
    };
    FakeJavaServer server(JavaScript{});
    // Plain "C" inherits red from its parent, so the legacy text needs a second §c after the gold
    // part. Plugins given as text are split at semicolons and trimmed, and blanks are dropped: "
    // A; ;B ;" gives A and B. In a list only non-strings are dropped, so the empty string stays.
    // The key "names" must match in case.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server.setScript(test::javaReply(c.json));
        QueryOutcome o = query(server);
        ASSERT_FALSE(o.err) << o.err->text();
        EXPECT_EQ(o.result.motdPlain, c.plain);
        EXPECT_EQ(o.result.motdLegacy, c.legacy);
        EXPECT_EQ(o.result.motdHtml, c.html);
        EXPECT_EQ(o.result.mods, c.mods);
        EXPECT_EQ(o.result.plugins, c.plugins);
    }
}

TEST_F(JavaQuery, ForgeModListsAndChatFlagsOverTheWire) {
    // Forge 1.18 and later: empty lists, a "truncated" for old clients, the packed list in "d".
    auto jsonText = [](const std::string& s) { return boost::json::serialize(boost::json::value(s)); };
    // The packed list can hold units that need escaping in JSON, so jsonText makes the quoted
    // string, ready to paste after "d":. The second mod has no version and must come out as plain
    // jei.
    const std::string packed =
        jsonText(test::packUnits(test::listBytes(false, {{"forge", "47.2.0", 1}, {"jei", std::nullopt, 2}}, 1)));
    const std::string packedCut = jsonText(test::packUnits(test::listBytes(true, {{"a", "1"}})));
    struct Case {
        const char* name;
        std::string json;
        std::vector<std::string> mods;
        bool modsTruncated;
        std::optional<bool> secureChat, chatReports;
    } cases[] = {
        {"listed mods and both flags",
         R"({"description":"","forgeData":{"channels":[],"mods":[{"modId":"forge","modmarker":"47.2.0"},)"
         R"({"modId":"jei"}],"fmlNetworkVersion":2,"truncated":true},"enforcesSecureChat":true,)"
         R"("preventsChatReports":false})",
         {"forge@47.2.0", "jei"}, true, true, false},
        {"packed mods",
         R"({"description":"","forgeData":{"channels":[],"mods":[],"fmlNetworkVersion":3,"truncated":true,"d":)" +
             packed + "}}",
         {"forge@47.2.0", "jei"}, false, std::nullopt, std::nullopt},
        {"packed mods cut by the server", R"({"description":"","forgeData":{"d":)" + packedCut + "}}", {"a@1"}, true,
         std::nullopt, std::nullopt},
        {"modinfo wins over forgeData",
         R"({"description":"","modinfo":{"type":"FML","modList":[{"modid":"old","version":"1"}]},)"
         R"("forgeData":{"mods":[{"modId":"new"}],"truncated":true}})",
         {"old@1"}, false, std::nullopt, std::nullopt},
        {"extras of other kinds", R"({"description":"","forgeData":7,"enforcesSecureChat":"yes"})", {}, false,
         std::nullopt, std::nullopt},
    };
    FakeJavaServer server(JavaScript{});
    // The flag inside the packed list outranks the one beside it: "packed mods" has
    // "truncated":true outside but false inside, and the result is false. When modinfo is used,
    // the flag in forgeData is ignored together with its mods. Extras of the wrong kind, such as a
    // number for forgeData, are treated as absent and do not fail the query.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server.setScript(test::javaReply(c.json));
        QueryOutcome o = query(server);
        ASSERT_FALSE(o.err) << o.err->text();
        EXPECT_TRUE(o.result.success);
        EXPECT_EQ(o.result.mods, c.mods);
        EXPECT_EQ(o.result.modsTruncated, c.modsTruncated);
        // These are optionals, so a server that says false is told apart from one that says
        // nothing.
        EXPECT_EQ(o.result.enforcesSecureChat, c.secureChat);
        EXPECT_EQ(o.result.preventsChatReports, c.chatReports);
    }
}

// The whole answer for one query, its changing latency set aside.
std::string renderedQuery(QueryResult r) {
    r.latencyMs = 0;
    // The fake server's port varies, so a fixed one is set to let the whole text be compared. The
    // record is taken by value, which keeps the caller's copy as it was.
    r.port = 25565;
    ApiResponse a;
    a.input = {"java", "h", std::nullopt};
    a.queries.push_back(std::move(r));
    std::string out = renderApiResponse(a);
    // The head of the answer is cut off at the queries key. If that key were missing, substr would
    // throw and the test would fail.
    return out.substr(out.find("  \"queries\""));
}

TEST_F(JavaQuery, AnswerKeysOfModsAndChatFlags) {
    // A reply without Forge data or chat flags answers exactly as before they were read.
    FakeJavaServer plain(test::javaReply(kFullDocument));
    QueryOutcome o = query(plain);
    ASSERT_FALSE(o.err) << o.err->text();
    EXPECT_EQ(renderedQuery(o.result), R"(  "queries": [
    {
      "id": 0,
      "source": "",
      "type": "java",
      "host": "play.example",
      "ip": "127.0.0.1",
      "port": 25565,
      "latency_ms": 0,
      "success": true,
      "online": true,
      "players_online": 7,
      "players_max": 100,
      "players_sample": [
        {
          "name": "steve",
          "id": "x"
        }
      ],
      "motd_plain": "Hello World",
      "motd_legacy": "§aHello §lWorld",
      "motd_html": "\u003cspan class=\"mc-a\"\u003eHello \u003c/span\u003e\u003cspan class=\"mc-a mc-l\"\u003eWorld\u003c/span\u003e",
      "version_name": "Paper 1.21.1",
      "protocol": 767,
      "software": "Paper",
      "mods": [
        "forge@47.1",
        "jei"
      ],
      "plugins": [
        "WorldEdit",
        "Essentials"
      ]
    }
  ]
}
)");

    FakeJavaServer forge(test::javaReply(
        R"({"description":"","version":{"name":"1.20.1","protocol":763},"forgeData":{"mods":[{"modId":"forge",)"
        R"("modmarker":"47.2.0"}],"truncated":true},"enforcesSecureChat":false,"preventsChatReports":true})"));
    // Empty texts and lists leave their keys out, so the empty description gives no motd keys. The
    // player counts stay even at 0, and enforces_secure_chat appears although it is false, because
    // the server did send it.
    o = query(forge);
    ASSERT_FALSE(o.err) << o.err->text();
    EXPECT_EQ(renderedQuery(o.result), R"(  "queries": [
    {
      "id": 0,
      "source": "",
      "type": "java",
      "host": "play.example",
      "ip": "127.0.0.1",
      "port": 25565,
      "latency_ms": 0,
      "success": true,
      "online": true,
      "players_online": 0,
      "players_max": 0,
      "version_name": "1.20.1",
      "protocol": 763,
      "mods": [
        "forge@47.2.0"
      ],
      "mods_truncated": true,
      "enforces_secure_chat": false,
      "prevents_chat_reports": true
    }
  ]
}
)");
}

TEST_F(JavaQuery, ReplyInManySmallSegments) {
    JavaScript script;
    script.reply = test::splitSegments(test::javaStatusPacket(kFullDocument), 7, 1ms);
    // More than 40 pieces of 7 bytes makes sure that the packet really arrives in many parts, so
    // one read cannot be enough.
    ASSERT_GT(script.reply.size(), 40u);
    FakeJavaServer server(script);
    QueryOutcome o = query(server);
    ASSERT_FALSE(o.err) << o.err->text();
    EXPECT_EQ(o.result.motdPlain, "Hello World");
    EXPECT_EQ(o.result.plugins.size(), 2u);
}

TEST_F(JavaQuery, OddButAcceptedReplies) {
    struct Case {
        const char* name;
        std::string bytes;
    } cases[] = {
        {"packet id other than 0", test::javaStatusPacket(R"({"description":"x"})", 0x05)},
        {"bytes after the JSON inside the packet",
         [] {
             // The packet length covers more than the JSON: 1 byte of id, 1 of JSON length, 19 of
             // JSON and 8 of "trailing" make 29. The reader must pass only the 19 bytes to the
             // JSON parser, which would stumble over the rest.
             const std::string json = R"({"description":"x"})";
             std::string body(1, '\x00');
             appendVarInt(body, json.size());
             body += json + "trailing";
             std::string p;
             appendVarInt(p, body.size());
             return p + body;
         }()},
        {"bytes after the packet", test::javaStatusPacket(R"({"description":"x"})") + "\xFF\xFF\xFF\xFF"},
    };
    FakeJavaServer server(JavaScript{});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        JavaScript s;
        s.reply.push_back({c.bytes});
        // The connection stays open, so the reader has to stop at the announced length; waiting
        // for the server to close would run into the deadline.
        s.closeAfterReply = false;
        server.setScript(s);
        QueryOutcome o = query(server);
        ASSERT_FALSE(o.err) << o.err->text();
        EXPECT_EQ(o.result.motdPlain, "x");
    }
}

TEST_F(JavaQuery, ProtocolFailures) {
    struct Case {
        const char* name;
        std::string reply;
        bool close;
        std::string error;  // exact, or a prefix when it ends in "*"
    } cases[] = {
        {"packet length 0", std::string("\x00", 1), true, "invalid packet length: 0"},
        {"six-byte VarInt with the high bit", "\x80\x80\x80\x80\x80\x80", false, "varint too big"},
        {"announced length beyond the ceiling", [] {
             // One byte over 4 MiB is announced and nothing more is sent on the open connection,
             // so the refusal has to come from the number alone.
             std::string s;
             appendVarInt(s, kMaxJavaPacketLength + 1);
             return s;
         }(), false, "packet length too large: 4194305"},
        {"JSON length 0", std::string("\x02\x00\x00", 3), true, "failed to decode json length"},
        {"JSON length one past the packet", std::string("\x06\x00\x05" "abcd", 7), true,
         "json length bigger than buffer"},
        {"packet id undecodable", std::string("\x01\x80", 2), true, "failed to decode packet id"},
        {"software as an object", test::javaStatusPacket(R"({"software":{"a":1}})"), true,
         "json: cannot unmarshal object into software of type string"},
        {"online as a string", test::javaStatusPacket(R"({"players":{"online":"5"}})"), true,
         "json: cannot unmarshal string into players.online of type int64"},
        {"not JSON", test::javaStatusPacket("{\"a\""), true, "json: *"},
        {"closed before any byte", "", true, "EOF"},
        {"closed inside the length", "\x80", true, "EOF"},
        {"closed inside the packet", std::string("\x10\x00", 2), true, "unexpected EOF"},
    };
    FakeJavaServer server(JavaScript{});
    // In the JSON length case the packet's 6 bytes are the id, the length 5 and only four bytes of
    // text. Cases that leave the connection open must fail on the bytes themselves, not on a
    // close. A close inside the length gives "EOF", one inside an announced packet "unexpected
    // EOF".
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        JavaScript s;
        if (!c.reply.empty()) s.reply.push_back({c.reply});
        s.closeAfterReply = c.close;
        server.setScript(s);
        // The server is shared by all the cases and its count keeps growing, so each case looks at
        // the difference.
        const int before = server.connections();
        QueryOutcome o = query(server, "h");
        expectFailedRecord(o, "h", "127.0.0.1", server.port());
        // Only a close before any byte is worth the legacy ping's second connection.
        EXPECT_EQ(server.connections() - before, c.reply.empty() ? 2 : 1);
        if (c.error.back() == '*') {
            // rfind with position 0 tests for a prefix. The words after "json: " come from the
            // parser and are left open.
            EXPECT_EQ(o.err->text().rfind(c.error.substr(0, c.error.size() - 1), 0), 0u) << o.err->text();
        } else {
            EXPECT_EQ(o.err->text(), c.error);
        }
    }
}

TEST_F(JavaQuery, ReadDeadlineOfOneSecond) {
    struct Case {
        const char* name;
        JavaScript script;
    } cases[] = {
        {"silent server", [] {
             JavaScript s;
             s.closeAfterReply = false;
             return s;
         }()},
        {"answers too late", [] {
             JavaScript s;
             // The first three bytes are the packet length, the id and the JSON length; the text
             // {} follows 1300 ms later, past the one-second limit. Having received part of a
             // reply must not save the query.
             s.reply = {{test::javaStatusPacket("{}").substr(0, 3), 0ms}, {test::javaStatusPacket("{}").substr(3), 1300ms}};
             s.closeAfterReply = false;
             return s;
         }()},
    };
    const std::regex unmasked(R"(read tcp 127\.0\.0\.1:\d+->127\.0\.0\.1:\d+: i/o timeout)");
    // Masking replaces digits with stars but keeps the shape of the message, so the two addresses
    // and ports can still be recognised as such.
    const std::regex masked(R"(read tcp \*+\.\*\.\*\.\*:\*+->\*+\.\*\.\*\.\*:\*+: i/o timeout)");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeJavaServer server(c.script);
        QueryOutcome o = query(server);
        expectFailedRecord(o, "play.example", "127.0.0.1", server.port());
        EXPECT_TRUE(std::regex_match(o.err->text(), unmasked)) << o.err->text();
        EXPECT_TRUE(std::regex_match(sanitizeErrorMessage(&*o.err), masked)) << o.err->text();
        // Only the server's port is followed by a colon and a space; the client's is followed by
        // the arrow.
        EXPECT_NE(o.err->text().find(":" + std::to_string(server.port()) + ": "), std::string::npos);
        EXPECT_EQ(server.connections(), 1);  // a silent server is not taken for an old one
    }
}

// Servers older than 1.7 fail the modern exchange and answer the legacy ping
// on a second connection.
JavaScript answering(std::string bytes) {
    JavaScript s;
    s.reply.push_back({std::move(bytes)});
    return s;
}

// The literal is split after each NUL because \0 followed by a digit such as 7 would be read as
// one octal escape. The s suffix keeps the NULs in the string.
const std::u16string kReply16 = u"§1\0" u"74\0" u"1.6.4\0" u"§aHello §lWorld\0" u"3\0" u"20"s;

TEST_F(JavaQuery, LegacyPingAfterAWordlessClose) {
    FakeJavaServer server(JavaScript{});
    // Scripts are used in order, one for each connection. The empty script closes without sending
    // anything, which is what sets off the legacy ping.
    server.setScripts({JavaScript{}, answering(test::legacyKick(kReply16))});
    QueryOutcome o = query(server);

    ASSERT_FALSE(o.err) << o.err->text();
    const QueryResult& r = o.result;
    EXPECT_TRUE(r.success);
    EXPECT_TRUE(r.online);
    EXPECT_TRUE(r.legacyPing);
    EXPECT_EQ(r.host, "play.example");
    EXPECT_EQ(r.port, server.port());
    EXPECT_EQ(r.playersOnline, 3);
    EXPECT_EQ(r.playersMax, 20);
    EXPECT_EQ(r.versionName, "1.6.4");
    EXPECT_EQ(r.protocol, 74);
    EXPECT_EQ(r.motdLegacy, "§aHello §lWorld");
    EXPECT_EQ(r.motdPlain, "Hello World");
    EXPECT_EQ(r.motdHtml, "<span class=\"mc-a\">Hello </span><span class=\"mc-a mc-l\">World</span>");
    // The legacy reply has no place for a player sample, software or favicon, so these stay empty.
    EXPECT_TRUE(r.playersSample.empty());
    EXPECT_EQ(r.software, "");
    EXPECT_GE(r.latencyMs, 0);
    EXPECT_EQ(o.favicon, "");

    // The modern request on the first connection, the legacy ping on the second.
    EXPECT_EQ(server.connections(), 2);
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0], buildJavaHandshake("play.example", server.port()) + std::string(kJavaStatusRequest));
    EXPECT_EQ(requests[1], buildLegacyPing("play.example", server.port()));
}

TEST_F(JavaQuery, LegacyPingAfterAKick) {
    // A beta server kicks whatever it does not know, the modern handshake
    // included, and answers the ping in its own short form.
    const std::string kick = test::legacyKick(u"§4A §bbeta§r server§5§12");
    struct Case {
        const char* name;
        JavaScript second;
    } cases[] = {
        {"whole", answering(kick)},
        {"in small segments", [&] {
             JavaScript s;
             // The kick has 24 units, or 51 bytes, and arrives in 17 pieces. The first piece is
             // just the three-byte header, and later ones split units in half, so the reader has
             // to collect the whole reply before decoding it.
             s.reply = test::splitSegments(kick, 3, 1ms);
             return s;
         }()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeJavaServer server(JavaScript{});
        // Read as a modern packet, the opening FF 00 of this kick is a length of 127, while only
        // 35 bytes are sent. ProtocolFailures shows that a packet cut short gets no second try, so
        // a kick has to be recognised as one.
        server.setScripts({answering(test::legacyKick(u"Outdated client!")), c.second});
        QueryOutcome o = query(server);
        ASSERT_FALSE(o.err) << o.err->text();
        const QueryResult& r = o.result;
        EXPECT_TRUE(r.success);
        EXPECT_TRUE(r.legacyPing);
        EXPECT_EQ(r.motdLegacy, "§4A §bbeta§r server");
        EXPECT_EQ(r.motdPlain, "A beta server");
        EXPECT_EQ(r.playersOnline, 5);
        EXPECT_EQ(r.playersMax, 12);
        EXPECT_EQ(r.versionName, "");  // the short form has none
        EXPECT_EQ(r.protocol, 0);
        EXPECT_EQ(server.connections(), 2);
        EXPECT_EQ(server.lastRequest(), buildLegacyPing("play.example", server.port()));
    }
}

TEST_F(JavaQuery, FailedLegacyPingKeepsTheFirstError) {
    struct Case {
        const char* name;
        JavaScript second;
    } cases[] = {
        {"closes again", JavaScript{}},
        {"answers a modern status packet", test::javaReply(R"({"description":"x"})")},
        {"kick cut short", answering(test::legacyKick(u"m§1§2").substr(0, 8))},
        {"kick without the counts", answering(test::legacyKick(u"motd"))},
    };
    FakeJavaServer server(JavaScript{});
    // Each second answer breaks in its own way: no bytes, a first byte that is not a kick's, 8
    // bytes of a 13-byte kick, and a text without section signs. None of these errors may replace
    // the "EOF" of the first connection.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server.setScripts({JavaScript{}, c.second});
        const int before = server.connections();
        QueryOutcome o = query(server, "h");
        expectFailedRecord(o, "h", "127.0.0.1", server.port());
        ASSERT_TRUE(o.err);
        EXPECT_FALSE(o.result.legacyPing);
        EXPECT_EQ(o.result.motdLegacy, "");
        EXPECT_EQ(o.err->text(), "EOF");
        EXPECT_EQ(server.connections() - before, 2);
    }
}

TEST_F(JavaQuery, LegacyPingGetsOnlyWhatIsLeftOfTheBound) {
    // Each connection alone stays within a second; the two together do not.
    JavaScript slowClose;
    // An empty piece with a delay sends nothing but puts off the close by 700 ms. About 300 ms of
    // the second are then left, too little for the legacy answer at 500 ms.
    slowClose.reply = {{"", 700ms}};
    JavaScript slowAnswer;
    slowAnswer.reply = {{test::legacyKick(kReply16), 500ms}};
    FakeJavaServer server(JavaScript{});
    server.setScripts({slowClose, slowAnswer});
    QueryOutcome o = query(server, "h");
    expectFailedRecord(o, "h", "127.0.0.1", server.port());
    ASSERT_TRUE(o.err);
    // The second connection ran out of time, but the reported error is still the close of the
    // first.
    EXPECT_EQ(o.err->text(), "EOF");
    EXPECT_EQ(server.connections(), 2);
}

TEST_F(JavaQuery, ResetOnBothConnectionsKeepsTheFirstError) {
    JavaScript reset;
    // With no reply set, the connection is reset before any byte is sent. That counts as a
    // wordless end just like a normal close, so the legacy ping is tried, and the same script
    // resets it again.
    reset.resetAfterReply = true;
    FakeJavaServer server(reset);
    QueryOutcome o = query(server, "h");
    expectFailedRecord(o, "h", "127.0.0.1", server.port());
    ASSERT_TRUE(o.err);
    const std::regex firstReset("read tcp 127\\.0\\.0\\.1:\\d+->127\\.0\\.0\\.1:" + std::to_string(server.port()) +
                                ": read: connection reset by peer");
    EXPECT_TRUE(std::regex_match(o.err->text(), firstReset)) << o.err->text();
    EXPECT_EQ(server.connections(), 2);
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1], buildLegacyPing("h", server.port()));
}

TEST_F(JavaQuery, ConnectFailures) {
    std::uint16_t closedPort;
    {
        boost::asio::io_context ioc;
        // Port 0 lets the system pick a free port, and the end of the block closes the acceptor,
        // so the dial below is refused.
        boost::asio::ip::tcp::acceptor a(ioc, {boost::asio::ip::make_address("127.0.0.1"), 0});
        closedPort = a.local_endpoint().port();
    }
    const auto lo = boost::asio::ip::make_address("127.0.0.1");

    QueryOutcome refused = runSync(queryJavaStatus(ctx, cfg, nullptr, "h", lo, closedPort));
    expectFailedRecord(refused, "h", "127.0.0.1", closedPort);
    EXPECT_EQ(refused.err->text(), "dial tcp 127.0.0.1:" + std::to_string(closedPort) + ": connect: connection refused");
    EXPECT_EQ(sanitizeErrorMessage(&*refused.err), "dial tcp ***.*.*.*:" + std::string(std::to_string(closedPort).size(), '*') +
                                        ": connect: connection refused");

    FakeJavaServer server(test::javaReply("{}"));
    // Ports are 64 bits wide, so values out of range reach the query. It must name them unchanged
    // in the error and the record and not dial a shortened number.
    for (std::int64_t port : {std::int64_t{70000}, std::int64_t{-1}}) {
        SCOPED_TRACE(port);
        QueryOutcome o = runSync(queryJavaStatus(ctx, cfg, nullptr, "h", lo, port));
        expectFailedRecord(o, "h", "127.0.0.1", port);
        EXPECT_EQ(o.err->text(), "dial tcp: address " + std::to_string(port) + ": invalid port");
    }

    // The deadline has passed before the call, so the dial must give up at once even though a
    // working server is listening.
    Context expired{Clock::now() - 1s, nullptr};
    QueryOutcome late = runSync(queryJavaStatus(expired, cfg, nullptr, "h", server.ip(), server.port()));
    expectFailedRecord(late, "h", "127.0.0.1", server.port());
    EXPECT_EQ(late.err->text(), "dial tcp 127.0.0.1:" + std::to_string(server.port()) + ": i/o timeout");

    auto cancel = std::make_shared<CancelSignal>();
    // The signal is raised before the query starts, with ten seconds still on the clock, so the
    // error has to come from the signal and not from a timeout.
    cancel->raise();
    Context canceled{Clock::now() + 10s, cancel};
    QueryOutcome gone = runSync(queryJavaStatus(canceled, cfg, nullptr, "h", server.ip(), server.port()));
    EXPECT_EQ(gone.err->text(), "dial tcp 127.0.0.1:" + std::to_string(server.port()) + ": operation was canceled");

    QueryOutcome noIp = runSync(queryJavaStatus(ctx, cfg, nullptr, "h", std::nullopt, 25565));
    expectFailedRecord(noIp, "h", "", 25565);
    EXPECT_EQ(noIp.err->text(), "invalid IP");

    // The server was up all the time, so zero shows that neither the bad ports nor the expired or
    // cancelled context let a connection through.
    EXPECT_EQ(server.connections(), 0);
}

TEST_F(JavaQuery, AddressForms) {
    FakeJavaServer server(test::javaReply(R"({"description":"x"})"));
    // An IPv4 address held in IPv6 form is reported and dialled as IPv4.
    auto mapped = boost::asio::ip::make_address("::ffff:127.0.0.1");
    QueryOutcome o = runSync(queryJavaStatus(ctx, cfg, nullptr, "h", mapped, server.port()));
    ASSERT_FALSE(o.err) << o.err->text();
    EXPECT_EQ(o.result.ip, "127.0.0.1");

    // Held by pointer so that the constructor can throw inside the try block while the server
    // itself lives on after it. Without IPv6 loopback the test is skipped here, when the IPv4 part
    // has already been checked.
    std::unique_ptr<FakeJavaServer> v6;
    try {
        v6 = std::make_unique<FakeJavaServer>(test::javaReply(R"({"description":"y"})"), "::1");
    } catch (const std::exception&) {
        GTEST_SKIP() << "no IPv6 loopback here";
    }
    o = runSync(queryJavaStatus(ctx, cfg, nullptr, "h", v6->ip(), v6->port()));
    ASSERT_FALSE(o.err) << o.err->text();
    EXPECT_EQ(o.result.ip, "::1");
    EXPECT_EQ(o.result.motdPlain, "y");
}

TEST_F(JavaQuery, ProxySettingRoutesAwayFromTheDirectPath) {
    FakeJavaServer server(test::javaReply("{}"));
    cfg.useProxy = true;
    auto pool = newProxyPool();  // empty: the proxied dial cannot succeed
    // The cast gives both list entries one type. A missing pool and an empty one must fail alike,
    // with no proxy named in the record.
    for (ProxyPool* p : {static_cast<ProxyPool*>(nullptr), pool.get()}) {
        QueryOutcome o = runSync(queryJavaStatus(ctx, cfg, p, "h", server.ip(), server.port()));
        expectFailedRecord(o, "h", "127.0.0.1", server.port());
        EXPECT_EQ(o.result.proxyUsed, "");
    }
    // The server would have answered a direct dial, so zero connections shows that a failed proxy
    // route does not fall back to one.
    EXPECT_EQ(server.connections(), 0);
}

TEST_F(JavaQuery, ManySilentServersShareOneThread) {
    JavaScript silent;
    silent.closeAfterReply = false;
    FakeJavaServer server(silent);
    boost::asio::io_context ioc;
    // Sized before any coroutine starts, because each keeps a reference to its slot and a growing
    // vector would move the slots.
    std::vector<QueryOutcome> outcomes(64);
    for (auto& slot : outcomes) {
        // Nothing runs yet: the coroutines are only queued until run is called. ctx and cfg belong
        // to the fixture and so outlive them.
        boost::asio::co_spawn(ioc, queryInto(slot, ctx, cfg, server.ip(), server.port()), boost::asio::detached);
    }
    // run returns only when no work is left, so each outcome has been written before the loop
    // below reads it.
    ioc.run();  // this thread alone carries every query to its deadline
    for (const auto& o : outcomes) {
        ASSERT_TRUE(o.err);
        EXPECT_NE(o.err->text().find("i/o timeout"), std::string::npos) << o.err->text();
    }
}

}  // namespace
}  // namespace strovik
