/*
 * Checks each stage that turns a Java server's reply into record fields. Packet helpers build the
 * request, bound the length and cut the JSON out of the packet; decodeStatusDocument then turns
 * that JSON into a record. Its typed fields are strict, and one value of the wrong kind fails the
 * whole decode, while description, mods, plugins and player sample are kept as JSON trees. The
 * collect functions and parseMotd read those trees later and leniently: what they can't use yields
 * less output, not an error. Most tests are tables of cases, with SCOPED_TRACE naming the row that
 * failed.
 */
#include "game/java_packets.hpp"
#include "game/motd.hpp"
#include "game/status_document.hpp"
#include "game/varint.hpp"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace strovik {
namespace {

namespace json = boost::json;

// Returns a view, not a copy, so the string behind it has to outlive the call that reads it. The
// size comes from the view, which keeps zero bytes inside a packet.
std::span<const std::uint8_t> bytes(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

TEST(StatusDocument, DecodesTheTypedFields) {
    auto r = decodeStatusDocument(R"({
        "description": {"text": "hi"},
        "players": {"max": 20, "online": 3, "sample": [{"name": "x", "id": "y"}]},
        "version": {"name": "Paper 1.21", "protocol": 767},
        "favicon": "data:image/png;base64,AAAA",
        "software": "Paper",
        "modinfo": {"type": "FML"},
        "plugins": ["a"],
        "enforcesSecureChat": true
    })");
    // The assertion stops the test here on failure, because the lines below dereference the
    // result.
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->players.online, 3);
    EXPECT_EQ(r->players.max, 20);
    EXPECT_EQ(r->version.name, "Paper 1.21");
    EXPECT_EQ(r->version.protocol, 767);
    EXPECT_EQ(r->favicon, "data:image/png;base64,AAAA");
    EXPECT_EQ(r->software, "Paper");
    ASSERT_NE(r->description, nullptr);
    EXPECT_TRUE(r->description->is_object());
    ASSERT_NE(r->modInfo, nullptr);
    ASSERT_NE(r->plugins, nullptr);

    // The untyped fields stay valid when the record moves.
    JavaStatusResponse moved = std::move(*r);
    EXPECT_EQ(moved.description->at("text").as_string(), "hi");
}

// A repeated key overwrites a plain value but merges an object: "players" with online 1 followed
// by "Players" with max 9 gives both 1 and 9. A null leaves the field at its default of 0 or empty
// text and is not an error.
TEST(StatusDocument, KeysMatchInAnyLetterCaseAndNullsLeaveFieldsEmpty) {
    struct Case {
        const char* name;
        const char* json;
        std::int64_t online, max, protocol;
        std::string version, software;
        // Tells only whether a tree was kept. A list counts, since description takes any kind at
        // this stage.
        bool hasDescription;
    } cases[] = {
        {"folded keys", R"({"PLAYERS":{"Online":1,"MAX":2},"Version":{"NAME":"v","Protocol":5},"SoftWare":"s"})", 1, 2,
         5, "v", "s", false},
        {"nulls", R"({"description":null,"players":null,"version":{"name":null,"protocol":null},"software":null})",
         0, 0, 0, "", "", false},
        {"later key wins", R"({"software":"a","SOFTWARE":"b"})", 0, 0, 0, "", "b", false},
        {"objects merge", R"({"players":{"online":1},"Players":{"max":9}})", 1, 9, 0, "", "", false},
        {"negative zero is zero", R"({"players":{"online":-0,"max":-5}})", 0, -5, 0, "", "", false},
        {"largest integer", R"({"players":{"online":9223372036854775807}})", INT64_MAX, 0, 0, "", "", false},
        {"smallest integer", R"({"players":{"online":-9223372036854775808}})", INT64_MIN, 0, 0, "", "", false},
        {"document null", "null", 0, 0, 0, "", "", false},
        {"empty object", "{}", 0, 0, 0, "", "", false},
        {"description of any kind", R"({"description":[1,2]})", 0, 0, 0, "", "", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = decodeStatusDocument(c.json);
        ASSERT_TRUE(r) << r.error().text();
        EXPECT_EQ(r->players.online, c.online);
        EXPECT_EQ(r->players.max, c.max);
        EXPECT_EQ(r->version.protocol, c.protocol);
        EXPECT_EQ(r->version.name, c.version);
        EXPECT_EQ(r->software, c.software);
        // An absent key and a JSON null both end as a null pointer, so readers of the record have
        // one case to handle.
        EXPECT_EQ(r->description != nullptr, c.hasDescription);
    }
}

// A number has to be written as an integer: 5.0 and 1e2 are refused although their values are
// whole. The bound is that of int64, so 9223372036854775808, one above the maximum, fails. A wrong
// kind is final, even when a later spelling of the same key holds a good value.
TEST(StatusDocument, WrongKindsAndBadJSONFailTheDecode) {
    struct Case {
        const char* name;
        std::string json;
    } cases[] = {
        {"software an object", R"({"software":{"name":"Paper"}})"},
        {"online a string", R"({"players":{"online":"5"}})"},
        {"online a fraction", R"({"players":{"online":5.0}})"},
        {"online an exponent", R"({"players":{"online":1e2}})"},
        {"max beyond the signed range", R"({"players":{"max":9223372036854775808}})"},
        {"max far beyond", R"({"players":{"max":123456789012345678901234567890}})"},
        {"protocol a boolean", R"({"version":{"protocol":true}})"},
        {"players a list", R"({"players":[]})"},
        {"version a string", R"({"version":"1.21"})"},
        {"name a number", R"({"version":{"name":1}})"},
        {"favicon a number", R"({"favicon":1})"},
        {"folded key of the wrong kind", R"({"SOFTWARE":1})"},
        {"wrong kind even when a later key fixes it", R"({"software":1,"SOFTWARE":"x"})"},
        {"document a list", "[]"},
        {"document a string", "\"x\""},
        {"not JSON", "{"},
        {"trailing garbage", "{} x"},
        {"empty", ""},
        {"too deep", std::string(200, '[') + std::string(200, ']')},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = decodeStatusDocument(c.json);
        ASSERT_FALSE(r);
        EXPECT_FALSE(r.error().text().empty());
    }
    auto r = decodeStatusDocument(R"({"players":{"online":"5"}})");
    ASSERT_FALSE(r);
    // The message gives the JSON kind that was found, the dotted path of the field and the type it
    // needed.
    EXPECT_EQ(r.error().text(), "json: cannot unmarshal string into players.online of type int64");
}

TEST(StatusDocument, NestingUpToTheLimitIsAccepted) {
    // The lists sit under modinfo, which accepts any kind, so only depth can make the second
    // document fail. The object plus kMaxJsonDepth - 1 lists is exactly the limit, and one more
    // list is past it.
    std::size_t inner = kMaxJsonDepth - 1;  // the document object is one level
    std::string doc = "{\"modinfo\":" + std::string(inner, '[') + std::string(inner, ']') + "}";
    EXPECT_TRUE(decodeStatusDocument(doc));
    doc = "{\"modinfo\":" + std::string(inner + 1, '[') + std::string(inner + 1, ']') + "}";
    EXPECT_FALSE(decodeStatusDocument(doc));
}

// A reply of the largest packet size whose description is nothing but a
// list of empty children: read as a tree it would be over a million
// components, so it reads as the invalid-MOTD text instead.
TEST(StatusDocument, DescriptionOfMillionsOfEmptyChildrenIsInvalid) {
    std::string doc = R"({"description":{"extra":[)";
    // Each child takes three bytes with its comma, so 4194304 bytes hold about 1.4 million of
    // them. The loop ends at 4194296 to 4194298 bytes and the five-byte tail brings the text to
    // 4194303 at most, still below 4 MiB.
    doc.reserve(4 << 20);
    while (doc.size() < (4 << 20) - 8) doc.append(R"("",)");
    // The last child has no comma after it, which keeps the list valid JSON.
    doc.append(R"(""]}})");
    auto status = decodeStatusDocument(doc);
    // The document itself decodes; only parseMotd turns the description down, so the other fields
    // of such a reply would remain usable.
    ASSERT_TRUE(status);
    MotdTexts motd = parseMotd(status->description);
    EXPECT_EQ(motd.plain, kInvalidMotd);
    EXPECT_EQ(motd.legacy, kInvalidMotd);
    // The placeholder text contains angle brackets, so it has to be escaped like any other MOTD
    // before it goes into HTML.
    EXPECT_EQ(motdToHtml(motd.legacy), "&lt;invalid motd&gt;");
}

TEST(StatusDocument, InvalidTextBecomesReplacementCharacters) {
    struct Case {
        const char* name;
        // Some literals are split, as in "\xff" "b", because a C++ hex escape takes in every hex
        // digit that follows and would swallow the b.
        std::string json;
        std::string software;
    } cases[] = {
        {"bad byte", "{\"software\":\"a\xff" "b\"}", "a\uFFFD" "b"},
        {"each bad byte counts", "{\"software\":\"\xE0\x80\"}", "\uFFFD\uFFFD"},
        {"encoded surrogate", "{\"software\":\"\xED\xA0\x80\"}", "\uFFFD\uFFFD\uFFFD"},
        {"lone high surrogate escape", R"({"software":"a\ud83db"})", "a\uFFFD" "b"},
        {"lone low surrogate escape", R"({"software":"\udc00"})", "\uFFFD"},
        {"high surrogate before a plain escape", R"({"software":"\ud800\u0041"})", "\uFFFD" "A"},
        {"two highs then a pair", R"({"software":"\ud800\ud83d\ude00"})", "\uFFFD😀"},
        {"escaped backslash is not an escape", R"({"software":"\\ud800"})", "\\ud800"},
        {"valid pair", R"({"software":"\ud83d\ude00"})", "😀"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = decodeStatusDocument(c.json);
        ASSERT_TRUE(r) << r.error().text();
        EXPECT_EQ(r->software, c.software);
    }
}

// These fields are optional extras, so a wrong kind is ignored here where a typed field would fail
// the decode. The text "true" and the number 1 are not converted to a flag.
TEST(StatusDocument, ChatFlagsAndForgeDataNeverFailTheDecode) {
    struct Case {
        const char* name;
        const char* json;
        // Three states are kept apart: true, false, and nullopt when the server said nothing
        // usable. Folding nullopt into false would report a setting the server never sent.
        std::optional<bool> secureChat, chatReports;
        bool hasForgeData;
    } cases[] = {
        {"both flags", R"({"enforcesSecureChat":true,"preventsChatReports":false})", true, false, false},
        {"absent", R"({"description":"x"})", std::nullopt, std::nullopt, false},
        {"other kinds say nothing", R"({"enforcesSecureChat":"true","preventsChatReports":1})", std::nullopt,
         std::nullopt, false},
        {"null says nothing", R"({"enforcesSecureChat":null,"preventsChatReports":{}})", std::nullopt, std::nullopt,
         false},
        {"keys in any letter case, a later one wins", R"({"EnforcesSecureChat":false,"ENFORCESSECURECHAT":true})", true,
         std::nullopt, false},
        {"a later key of another kind keeps the flag", R"({"preventsChatReports":true,"PreventsChatReports":[]})",
         std::nullopt, true, false},
        {"forgeData of any kind", R"({"forgeData":[1,2],"enforcesSecureChat":false})", false, std::nullopt, true},
        {"forgeData null", R"({"forgeData":null})", std::nullopt, std::nullopt, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = decodeStatusDocument(c.json);
        ASSERT_TRUE(r) << r.error().text();
        EXPECT_EQ(r->enforcesSecureChat, c.secureChat);
        EXPECT_EQ(r->preventsChatReports, c.chatReports);
        EXPECT_EQ(r->forgeData != nullptr, c.hasForgeData);
    }
}

// An entry becomes "id@version", or the bare id when the version is missing or not a string.
// Entries without a usable id are dropped, so {"modid":""} and "c" leave no trace. Keys inside
// modinfo are matched with case, unlike those of the document around it.
TEST(StatusDocument, Mods) {
    struct Case {
        const char* name;
        const char* modinfo;
        std::vector<std::string> mods;
    } cases[] = {
        {"usable entries", R"({"modList":[{"modid":"a","version":"1.0"},{"modid":"b"},{"modid":""},"c"]})",
         {"a@1.0", "b"}},
        {"non-string fields count as empty", R"({"modList":[{"modid":1},{"modid":"x","version":2}]})", {"x"}},
        {"key matched with case", R"({"ModList":[{"modid":"a"}]})", {}},
        {"modList not a list", R"({"modList":{"modid":"a"}})", {}},
        {"modinfo not an object", R"([{"modid":"a"}])", {}},
        {"null", "null", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        json::value v = json::parse(c.modinfo);
        // A JSON null is passed as a null pointer, the form in which the decoder hands over null
        // fields such as description and forgeData.
        EXPECT_EQ(collectMods(v.is_null() ? nullptr : &v), c.mods);
    }
    EXPECT_TRUE(collectMods(nullptr).empty());
}

// The name decides whether an entry counts: without a text name it is skipped, while a missing or
// non-text id only becomes empty. Names keep their colour codes and double spaces, and nothing is
// sorted.
TEST(StatusDocument, PlayerSample) {
    struct Case {
        const char* name;
        const char* sample;
        std::vector<PlayerSample> players;
    } cases[] = {
        {"in the server's order", R"([{"name":"b","id":"2"},{"name":"a","id":"1"}])", {{"b", "2"}, {"a", "1"}}},
        {"names as sent", R"([{"name":"§cRed  x","id":"i"}])", {{"§cRed  x", "i"}}},
        {"no text name is skipped", R"([{"id":"1"},{"name":5,"id":"2"},7,"c",{"name":"d"}])", {{"d", ""}}},
        {"an id of another kind is empty", R"([{"name":"e","id":9}])", {{"e", ""}}},
        {"not a list", R"({"name":"f","id":"1"})", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        json::value v = json::parse(c.sample);
        const auto got = collectPlayerSample(&v);
        // Equal sizes are asserted before the loop, which indexes both lists with the same i.
        ASSERT_EQ(got.size(), c.players.size());
        for (std::size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].name, c.players[i].name);
            EXPECT_EQ(got[i].id, c.players[i].id);
        }
    }
    EXPECT_TRUE(collectPlayerSample(nullptr).empty());

    json::array many;
    // The names are the indexes 0 to 149, so the last name kept shows which end was cut: "99"
    // means the first hundred stayed.
    for (int i = 0; i < 150; ++i) many.push_back(json::object{{"name", std::to_string(i)}, {"id", ""}});
    json::value v = std::move(many);
    const auto capped = collectPlayerSample(&v);
    ASSERT_EQ(capped.size(), kMaxPlayerSample);
    EXPECT_EQ(capped.back().name, "99");

    // Whatever a server puts there, the rest of the document still counts.
    auto r = decodeStatusDocument(R"({"players":{"online":3,"sample":"nobody"}})");
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->players.online, 3);
    // The sample here is a string, kept as sent by the decoder; collectPlayerSample finds no list
    // in it and returns nothing, while online keeps its 3.
    EXPECT_TRUE(collectPlayerSample(r->players.sample).empty());
}

// Text is split at semicolons, trimmed, and blank pieces are dropped, so " A; ;B ;" gives A and B.
// A list is taken more literally: its strings stay as they are, even empty ones, and other kinds
// are skipped. An object counts only through a list under the exact key "names".
TEST(StatusDocument, Plugins) {
    struct Case {
        const char* name;
        const char* plugins;
        std::vector<std::string> names;
    } cases[] = {
        {"semicolon text", R"(" A; ;B ;")", {"A", "B"}},
        {"Unicode spaces trimmed", "\"\\u00a0A\\u3000;\\tB\"", {"A", "B"}},
        {"list keeps empty strings", R"(["x", 5, ""])", {"x", ""}},
        {"object with names", R"({"names":["y"]})", {"y"}},
        {"names matched with case", R"({"Names":["y"]})", {}},
        {"names not a list", R"({"names":"y"})", {}},
        {"number", "5", {}},
        {"empty text", R"("")", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The Unicode spaces are written with doubled backslashes in the table, so it is this
        // parse that turns them into real characters before the trimming is tested.
        json::value v = json::parse(c.plugins);
        EXPECT_EQ(collectPlugins(&v), c.names);
    }
    EXPECT_TRUE(collectPlugins(nullptr).empty());
}

// In order the bytes are the packet length 7, packet id 0, protocol version 0x2F, host length 1,
// the letter a, the port 0x63DD (25565) and next state 1 for status. The expected strings carry an
// explicit length because they contain a zero byte, where a plain literal would end.
TEST(JavaPackets, HandshakeBytes) {
    EXPECT_EQ(buildJavaHandshake("a", 25565), std::string("\x07\x00\x2F\x01\x61\x63\xDD\x01", 8));
    // Only the port's low 16 bits are sent.
    EXPECT_EQ(buildJavaHandshake("a", 65536 + 25565), std::string("\x07\x00\x2F\x01\x61\x63\xDD\x01", 8));
    // A host of 200 bytes needs a two-byte length, and so does the packet.
    std::string host(200, 'h');
    std::string hs = buildJavaHandshake(host, 1);
    // A varint holds seven bits per byte, low bits first, with the top bit set when more follow.
    // The body is 1 + 1 + 2 + 200 + 2 + 1 = 207 bytes, sent as CF 01; the host length 200 is C8
    // 01, of which this prefix shows the first byte.
    EXPECT_EQ(hs.substr(0, 5), std::string("\xCF\x01\x00\x2F\xC8", 5));
    // The terms follow the packet: its length, id, protocol version, host length, host, port and
    // next state, 209 bytes together.
    EXPECT_EQ(hs.size(), 2 + 1 + 1 + 2 + 200 + 2 + 1u);
    EXPECT_EQ(kJavaStatusRequest, std::string("\x01\x00", 2));
}

// The check returns an error or nothing, so a false result means the length is accepted. Both ends
// of the range, 1 and 4194304, are allowed.
TEST(JavaPackets, PacketLengthChecks) {
    EXPECT_EQ(checkPacketLength(0)->text(), "invalid packet length: 0");
    EXPECT_EQ(checkPacketLength(kMaxJavaPacketLength + 1)->text(), "packet length too large: 4194305");
    EXPECT_FALSE(checkPacketLength(1));
    EXPECT_FALSE(checkPacketLength(kMaxJavaPacketLength));
}

// These packets start at the packet id, with the outer length already taken off. The id has to be
// a complete varint, but its value is not compared, so 0x7F passes. Bytes after the announced JSON
// are ignored, whereas a length of 5 with four bytes left is an error.
TEST(JavaPackets, StatusPacketDecoding) {
    struct Case {
        const char* name;
        // Packets with zero bytes are built with an explicit size, since a plain literal would be
        // cut at the first one.
        std::string packet;
        std::string error;  // empty: success
    } cases[] = {
        {"whole packet", std::string("\x00\x02{}", 4), ""},
        {"other packet id", std::string("\x7F\x02{}", 4), ""},
        {"two-byte packet id", std::string("\x80\x01\x02{}", 5), ""},
        {"bytes after the JSON", std::string("\x00\x02{}garbage", 11), ""},
        {"no packet id", "", "failed to decode packet id"},
        {"packet id cut", "\x80", "failed to decode packet id"},
        {"packet id too long", "\x80\x80\x80\x80\x80\x80\x01", "failed to decode packet id"},
        {"no JSON length", std::string("\x00", 1), "failed to decode json length"},
        {"JSON length 0", std::string("\x00\x00", 2), "failed to decode json length"},
        {"JSON length cut", std::string("\x00\x80", 2), "failed to decode json length"},
        {"JSON length one past", std::string("\x00\x05" "abcd", 6), "json length bigger than buffer"},
        {"JSON length huge", std::string("\x00\xFF\xFF\xFF\xFF\x7F{}", 8), "json length bigger than buffer"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = decodeJavaStatusPacket(bytes(c.packet));
        if (c.error.empty()) {
            EXPECT_TRUE(r) << r.error().text();
        } else {
            // Success has to be ruled out first, because error() is only meaningful on a failed
            // result.
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().text(), c.error);
        }
    }
}

}  // namespace
}  // namespace strovik
