/*
 * Checks how a server's mod list is read from both of its forms: the packed text, whose characters
 * carry 15 bits of a byte stream each, and the plain JSON list. Bytes are built with the packing
 * helpers, turned into text by packUnits and decoded; the malformed rows damage the bytes or the
 * text. The last test goes through decodeStatusDocument, so it also covers which form counts when
 * a document has both. Mods are expected as id@version, or as the bare id when there is no usable
 * version.
 */
#include "game/forge_data.hpp"
#include "game/status_document.hpp"
#include "platform/text.hpp"
#include "forge_packing.hpp"

#include <boost/json.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace strovik {
namespace {

namespace json = boost::json;
using test::listBytes;
using test::Packed;
using test::packUnits;
using test::TestMod;

std::vector<std::string> modNames(std::size_t n) {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < n; ++i) out.push_back(fmt::format("m{}@1", i));
    return out;
}

// The input that must decode to modNames(n): id m0 with version 1 comes out as m0@1.
std::vector<TestMod> testMods(std::size_t n) {
    std::vector<TestMod> out;
    for (std::size_t i = 0; i < n; ++i) out.push_back({fmt::format("m{}", i), "1"});
    return out;
}

// Shared by several tests, which rely on it holding three mods and staying below 128 bytes.
const std::string kGoodList =
    listBytes(false, {{"forge", "47.2.0", 2}, {"jei", std::nullopt, 1}, {"create", "0.5.1"}}, 2);

// The bytes are a flag, a 16-bit mod count, then for each mod a VarInt, its id and, unless left
// out, its version, and at the end a VarInt count of other channels. Decoding is all or nothing: a
// list cut by one byte gives no mods, not the first ones, and the flag is dropped with them, as
// the faulty rows with flag(true) show. The huge lengths and counts have to fail against the bytes
// left, without wrapping round.
TEST(ForgeData, PackedLists) {
    struct Case {
        const char* name;
        std::string bytes;
        std::vector<std::string> mods;
        bool truncated;
    } cases[] = {
        {"mods with and without a version", kGoodList, {"forge@47.2.0", "jei", "create@0.5.1"}, false},
        {"the server's truncated flag", listBytes(true, {{"a", "1"}}), {"a@1"}, true},
        {"no mods", listBytes(false, {}), {}, false},
        {"the any-version marker as a version",
         listBytes(false, {{"x", "OHNOES\xF0\x9F\x98\xB1\xF0\x9F\x98\xB1"}, {"y", "OHNOES!"}}),
         {"x", "y@OHNOES!"}, false},
        {"an empty id is skipped", listBytes(false, {{"", "1", 1}, {"b", ""}}), {"b"}, false},
        {"ids are made valid UTF-8", listBytes(false, {{"\xC3\xA9\xFF", "1"}}), {"\xC3\xA9\xEF\xBF\xBD@1"}, false},
        {"bytes after the list are ignored", kGoodList + "zz", {"forge@47.2.0", "jei", "create@0.5.1"}, false},
        {"cut by one byte", kGoodList.substr(0, kGoodList.size() - 1), {}, false},
        {"no closing channel count", Packed().flag(false).ushort(1).varint(0).text("a").text("1").bytes, {}, false},
        {"more mods announced than sent",
         Packed().flag(false).ushort(3).varint(0).text("a").text("1").varint(0).bytes, {}, false},
        {"text longer than the rest", Packed().flag(false).ushort(1).varint(0).varint(200).raw("abc").bytes, {},
         false},
        {"text length of 2^32-1",
         Packed().flag(false).ushort(1).varint(0).varint(0xFFFFFFFF).raw("abc").bytes, {}, false},
        {"channel count past the end",
         Packed().flag(true).ushort(1).varint(1000u << 1).text("a").text("1").varint(0).bytes, {}, false},
        {"largest channel count", Packed().flag(false).ushort(1).varint(0xFFFFFFFE).text("a").text("1").bytes, {},
         false},
        {"VarInt of six bytes", Packed().flag(false).ushort(1).raw("\x80\x80\x80\x80\x80\x00").text("a").bytes, {},
         false},
        {"non-mod channel cut short", Packed().flag(false).ushort(0).varint(1).text("minecraft:brand").text("1").bytes,
         {}, false},
        {"only the flag", Packed().flag(true).bytes, {}, false},
        {"empty", "", {}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ForgeMods got = decodePackedForgeMods(packUnits(c.bytes));
        EXPECT_EQ(got.mods, c.mods);
        EXPECT_EQ(got.truncated, c.truncated);
    }
}

// Damage to the text around sound bytes. One bad unit among the counted ones discards the whole
// list, while units beyond the announced byte count do no harm.
TEST(ForgeData, PackedTextFaults) {
    const std::string good = packUnits(kGoodList);
    ASSERT_EQ(decodePackedForgeMods(good).mods.size(), 3u);
    // Below 0x80 the low count unit takes one UTF-8 byte and the high one, 0, another, so the data
    // starts at byte 2 of the text. The fixed offsets below depend on it.
    ASSERT_LT(kGoodList.size(), 0x80u);
    auto withUnit = [&](char32_t unit) {
        std::string s = good;
        appendRune(s, unit);
        return s;
    };
    // The first data unit with bits above the 15 it may carry: read with
    // those bits masked off it would decode as before.
    auto withHighBits = [&](char32_t high) {
        std::size_t end = 2;  // both count units are below U+0080 here
        // decodeRune moves end past the unit, so the tail can be joined unchanged after the
        // altered one. With high 0x8000 a unit 0x0123 becomes 0x8123.
        const char32_t unit = decodeRune(good, end);
        std::string s = good.substr(0, 2);
        appendRune(s, unit | high);
        return s + good.substr(end);
    };
    // The count is raised by two because the last unit may have up to 14 unused bits: one more
    // byte could fit there, but 16 bits need another unit. 2^30-1 is the largest count that two
    // 15-bit units can hold.
    struct Case {
        const char* name;
        std::string text;
        std::size_t mods;
    } cases[] = {
        {"units after the counted bytes are ignored", withUnit(0x1234), 3},
        {"a unit above 15 bits", withHighBits(0x8000), 0},
        {"a unit outside the BMP", withHighBits(0x10000), 0},
        {"bad UTF-8", good.substr(0, 2) + "\xFF" + good.substr(3), 0},
        {"U+FFFD as sent", good.substr(0, 2) + "\xEF\xBF\xBD" + good.substr(3), 0},
        {"a count larger than the units carry", packUnits(kGoodList, kGoodList.size() + 2), 0},
        {"a count near 2^30", packUnits(kGoodList, (std::size_t{1} << 30) - 1), 0},
        {"a count of zero", packUnits(kGoodList, 0), 0},
        {"a text cut in a unit", good.substr(0, good.size() - 1), 0},
        {"one unit", good.substr(0, 1), 0},
        {"empty", "", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ForgeMods got = decodePackedForgeMods(c.text);
        EXPECT_EQ(got.mods.size(), c.mods);
        // A rejected text must leave the flag down as well as the list empty.
        if (c.mods == 0) {
            EXPECT_FALSE(got.truncated);
        }
    }
}

// At exactly kMaxForgeMods the list is whole and unmarked; beyond it the first kMaxForgeMods are
// kept and truncated is set, although the input's own flag is false or absent. Both forms are held
// to the same limit.
TEST(ForgeData, ListsAreCappedAndMarkedCut) {
    const std::size_t kAtCap = kMaxForgeMods;
    const std::size_t kOver = kMaxForgeMods + 900;  // packed, past 32767 bytes: the count's second unit counts
    for (std::size_t n : {kAtCap, kOver}) {
        SCOPED_TRACE(n);
        ForgeMods packed = decodePackedForgeMods(packUnits(listBytes(false, testMods(n))));
        EXPECT_EQ(packed.mods, modNames(std::min(n, kMaxForgeMods)));
        EXPECT_EQ(packed.truncated, n > kMaxForgeMods);

        json::array list;
        // The same mods as JSON entries, so that both forms share one expected result.
        for (std::size_t i = 0; i < n; ++i) {
            list.push_back(json::object{{"modId", fmt::format("m{}", i)}, {"modmarker", "1"}});
        }
        json::value data = json::object{{"mods", std::move(list)}};
        ForgeMods listed = collectForgeMods(&data);
        EXPECT_EQ(listed.mods, modNames(std::min(n, kMaxForgeMods)));
        EXPECT_EQ(listed.truncated, n > kMaxForgeMods);
    }
}

// Every unit written as a \u escape, as a server that sends ASCII-only JSON does.
std::string escapedJsonText(std::string_view utf8) {
    std::string out = "\"";
    // decodeRune advances i. Four hex digits are enough, as a packed unit stays at or below 0x7FFF
    // and needs no surrogate pair; unit 5 gives the digits 0005.
    for (std::size_t i = 0; i < utf8.size();) {
        out += fmt::format("\\u{:04x}", static_cast<unsigned>(decodeRune(utf8, i)));
    }
    return out + "\"";
}

// A document that does not decode is reported here and yields empty mods. EXPECT is used because
// ASSERT needs a function returning void.
ForgeMods forgeModsOf(std::string_view document) {
    auto r = decodeStatusDocument(document);
    EXPECT_TRUE(r) << r.error().text();
    return r ? collectForgeMods(r->forgeData) : ForgeMods{};
}

// A text under "d" decides alone: even malformed, it keeps the listed mods out. A "d" of another
// kind, such as 5, is passed over and the list is read. Where keys differ only in letter case the
// later one replaces the earlier, so "mods" wins over "Mods", and inside it "modId" over "modid",
// which leaves "c".
TEST(ForgeData, FromTheStatusDocument) {
    const std::string packed = packUnits(kGoodList);
    // Serializing adds the quotes and escapes control characters, among them the count's high
    // unit, 0, which may not stand raw in a JSON string.
    auto jsonText = [](std::string_view s) { return json::serialize(json::value(json::string(s))); };
    const std::string rawText = jsonText(packed);
    const std::vector<std::string> goodMods{"forge@47.2.0", "jei", "create@0.5.1"};
    struct Case {
        const char* name;
        std::string document;
        std::vector<std::string> mods;
        bool truncated;
    } cases[] = {
        {"listed mods in the server's order",
         R"({"forgeData":{"mods":[{"modId":"z","modmarker":"2"},{"modId":"a","modmarker":"1"}],"fmlNetworkVersion":2}})",
         {"z@2", "a@1"}, false},
        {"no usable marker leaves the bare id",
         R"({"forgeData":{"mods":[{"modId":"a"},{"modId":"b","modmarker":""},{"modId":"c","modmarker":5},)"
         R"({"modId":"d","modmarker":"OHNOES\ud83d\ude31"}]}})",
         {"a", "b", "c", "d"}, false},
        {"entries without a text id are skipped",
         R"({"forgeData":{"mods":[{"modmarker":"1"},{"modId":7},{"modId":""},"e",null,{"modId":"f"}]}})", {"f"},
         false},
        {"keys in any letter case, the last one wins",
         R"({"FORGEDATA":{"Mods":[{"MODID":"a","ModMarker":"1"}],"mods":[{"modid":"b","modId":"c"}]}})", {"c"},
         false},
        {"the server's truncated flag", R"({"forgeData":{"mods":[{"modId":"a"}],"truncated":true}})", {"a"}, true},
        {"a truncated flag of another kind", R"({"forgeData":{"mods":[],"truncated":"yes"}})", {}, false},
        {"mods not a list", R"({"forgeData":{"mods":{"modId":"a"}}})", {}, false},
        {"forgeData a list", R"({"forgeData":[{"modId":"a"}]})", {}, false},
        {"forgeData a text", R"({"forgeData":"a"})", {}, false},
        {"forgeData null", R"({"forgeData":null})", {}, false},
        // Forge sends "truncated": true beside every packed list for clients
        // that only read the JSON lists; only the packed flag counts.
        {"the packed form wins over the lists and their flag",
         R"({"forgeData":{"channels":[],"mods":[{"modId":"old"}],"truncated":true,"d":)" + rawText + "}}", goodMods,
         false},
        {"the packed form with every unit escaped", R"({"forgeData":{"d":)" + escapedJsonText(packed) + "}}",
         goodMods, false},
        {"the packed flag", R"({"forgeData":{"d":)" + jsonText(packUnits(listBytes(true, {{"a", "1"}}))) + "}}", {"a@1"},
         true},
        {"a malformed packed form gives nothing, not the lists",
         R"({"forgeData":{"mods":[{"modId":"old"}],"d":"\u0005"}})", {}, false},
        {"a packed form of another kind leaves the lists", R"({"forgeData":{"mods":[{"modId":"a"}],"d":5}})", {"a"},
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ForgeMods got = forgeModsOf(c.document);
        EXPECT_EQ(got.mods, c.mods);
        EXPECT_EQ(got.truncated, c.truncated);
    }
    // A null pointer stands for a document without forgeData.
    EXPECT_TRUE(collectForgeMods(nullptr).mods.empty());
}

}  // namespace
}  // namespace strovik
