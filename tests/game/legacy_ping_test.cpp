/*
 * Checks the old Minecraft ping from both ends: the request bytes built for a host and port, and
 * the reading of the kick packet that answers it. legacyReplySize tells from the first bytes how
 * long a reply will be, and parseLegacyPingReply turns the whole reply into version, MOTD and
 * player counts. Replies come from the helper legacyKick, some of them cut or extended by hand to
 * break one rule at a time.
 */
#include "game/legacy_ping.hpp"
#include "game/motd.hpp"
#include "platform/text.hpp"

#include "../support/fake_game_servers.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace strovik {
namespace {

using namespace std::string_literals;
using test::legacyKick;

std::span<const std::uint8_t> bytesOf(const std::string& s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

TEST(LegacyPing, PingBytes) {
    // The explicit length keeps the NUL bytes, which would otherwise end the string at once. The
    // literal is split before C because \x00C would be read as one longer hex escape. The 22 bytes
    // are the 11 units announced by \x00\x0B below.
    const std::string channel("\x00M\x00" "C\x00|\x00P\x00i\x00n\x00g\x00H\x00o\x00s\x00t", 22);
    struct Case {
        const char* name;
        std::string host;
        std::int64_t port;
        std::string hostUnits;  // the host as UTF-16BE
        std::string port32;
    } cases[] = {
        {"ascii", "ab", 25565, "\x00" "a\x00" "b"s, "\x00\x00\x63\xDD"s},
        {"non-ASCII and beyond the BMP", "\xC3\xA9\xF0\x9F\x98\x80", 1, "\x00\xE9\xD8\x3D\xDE\x00"s,
         "\x00\x00\x00\x01"s},
        {"empty host", "", 65535, "", "\x00\x00\xFF\xFF"s},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t units = c.hostUnits.size() / 2;
        std::string want = "\xFE\x01\xFA\x00\x0B"s + channel;
        // The message length counts one byte of protocol, two of host length, two for each host
        // unit and four of port. For "ab" that is 7 + 4 = 11, written high byte first.
        want.push_back(static_cast<char>((7 + 2 * units) >> 8));
        want.push_back(static_cast<char>((7 + 2 * units) & 0xFF));
        want.push_back('\x4A');  // protocol 74
        want.push_back(static_cast<char>(units >> 8));
        want.push_back(static_cast<char>(units & 0xFF));
        want += c.hostUnits + c.port32;
        EXPECT_EQ(buildLegacyPing(c.host, c.port), want);
    }
}

TEST(LegacyPing, HostTooLongForTheMessageIsCut) {
    const std::string ping = buildLegacyPing(std::string(40000, 'a'), 25565);
    // The bytes FE 01 FA, the channel length and the channel come first, so the message length
    // sits at offset 27 and the host length at 30, past the protocol byte.
    const std::size_t messageAt = 3 + 2 + 22;
    const std::size_t messageLength = std::uint8_t(ping[messageAt]) << 8 | std::uint8_t(ping[messageAt + 1]);
    const std::size_t hostUnits = std::uint8_t(ping[messageAt + 3]) << 8 | std::uint8_t(ping[messageAt + 4]);
    // An uncut host would need 7 + 80000 bytes, more than a 16-bit length can hold. Both lengths
    // and the real size must shrink together, or a reader would look for the port in the wrong
    // place.
    EXPECT_EQ(messageLength, 7 + 2 * hostUnits);
    EXPECT_LE(messageLength, 0xFFFFu);
    EXPECT_EQ(ping.size(), messageAt + 2 + messageLength);
}

TEST(LegacyPing, ReplySizeFromTheHeader) {
    struct Case {
        const char* name;
        std::string got;
        std::optional<std::size_t> size;  // nothing: an error
    } cases[] = {
        {"nothing yet", "", 0},
        {"id only", "\xFF", 0},
        {"half the length", "\xFF\x00"s, 0},
        {"empty text", "\xFF\x00\x00"s, 3},
        {"two units", "\xFF\x00\x02"s, 7},
        {"largest length", "\xFF\xFF\xFF", kMaxLegacyReplySize},
        {"modern length prefix", "\x10\x00"s, std::nullopt},
        {"ping id instead of kick", "\xFE", std::nullopt},
    };
    // Zero means that more bytes are needed, while an error means that the first byte already
    // rules out a kick. Two units give 3 + 2 * 2 = 7, known before the text has arrived.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto size = legacyReplySize(bytesOf(c.got));
        ASSERT_EQ(size.has_value(), c.size.has_value());
        if (c.size) {
            EXPECT_EQ(*size, *c.size);
        }
    }
    EXPECT_EQ(kMaxLegacyReplySize, 3u + 131070u);
}

TEST(LegacyPing, ReplyForms) {
    constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
    constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
    struct Case {
        const char* name;
        std::u16string text;
        bool hasVersion;
        std::int64_t protocol;
        std::string versionName, motd;
        std::int64_t online, max;
    } cases[] = {
        {"1.6 form", u"§1\0" u"74\0" u"1.6.4\0" u"§aHello §lWorld\0" u"3\0" u"20"s, true, 74, "1.6.4",
         "§aHello §lWorld", 3, 20},
        {"1.6 form, every field empty", u"§1\0\0\0\0\0"s, true, 0, "", "", 0, 0},
        {"1.6 form, NUL inside the MOTD", u"§1\0" u"61\0" u"1.5\0" u"a\0" u"b\0" u"1\0" u"2"s, true, 61, "1.5",
         "a\0b"s, 1, 2},
        {"1.6 form, numbers past 64 bits or not numbers",
         u"§1\0" u"99999999999999999999\0" u"v\0" u"m\0" u"-99999999999999999999\0" u"12abc"s, true, kMax, "v",
         "m", kMin, 0},
        {"beta form", u"A Minecraft Server§5§12", false, 0, "", "A Minecraft Server", 5, 12},
        {"beta form, codes in the MOTD", u"§4A §bbeta§r server§5§12", false, 0, "", "§4A §bbeta§r server", 5, 12},
        {"beta form opening like the 1.6 marker", u"§1Blue§3§9", false, 0, "", "§1Blue", 3, 9},
        {"beta form, every field empty", u"§§", false, 0, "", "", 0, 0},
        {"surrogates: a pair, and lone halves", u"\xD800x\U0001F600\xDC00§1§2", false, 0, "",
         "\xEF\xBF\xBDx\xF0\x9F\x98\x80\xEF\xBF\xBD", 1, 2},
        {"lone high surrogate at the end of the MOTD", u"m\xDBFF§1§2", false, 0, "", "m\xEF\xBF\xBD", 1, 2},
    };
    // The 1.6 form is known by §1 followed by NUL. Its counts are the last two fields, so a NUL
    // inside the MOTD stays there. The beta form is split at its last two section signs, which
    // leaves colour codes in the MOTD alone. Numbers past 64 bits are clamped, and "12abc" gives
    // 0.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string bytes = legacyKick(c.text);
        auto r = parseLegacyPingReply(bytesOf(bytes));
        ASSERT_TRUE(r) << r.error().text();
        EXPECT_EQ(r->hasVersion, c.hasVersion);
        EXPECT_EQ(r->protocol, c.protocol);
        EXPECT_EQ(r->versionName, c.versionName);
        EXPECT_EQ(r->motd, c.motd);
        EXPECT_EQ(r->playersOnline, c.online);
        EXPECT_EQ(r->playersMax, c.max);
    }
}

TEST(LegacyPing, MalformedReplies) {
    struct Case {
        const char* name;
        std::string bytes;
    } cases[] = {
        {"nothing", ""},
        {"header cut short", "\xFF\x00"s},
        {"not a kick packet", "\xFE" + legacyKick(u"m§1§2").substr(1)},
        {"modern status packet", "\x03\x00\x01{"s},
        {"fewer units than announced", legacyKick(u"m§1§2").substr(0, 11)},
        {"odd byte count short of the length", legacyKick(u"m§1§2").substr(0, 12)},
        {"empty text", legacyKick(u"")},
        {"beta form with one sign", legacyKick(u"motd§5")},
        {"beta form with no sign", legacyKick(u"motd")},
        {"1.6 form short of its fields", legacyKick(u"§1\0" u"74\0" u"v\0" u"m"s)},
        {"1.6 marker alone", legacyKick(u"§1\0"s)},
    };
    // The five units of m§1§2 make a kick of 13 bytes, so the cuts at 11 and 12 leave four units,
    // and four and a half.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(parseLegacyPingReply(bytesOf(c.bytes)));
    }
}

TEST(LegacyPing, BytesPastTheLengthAreNotRead) {
    // The header still announces five units, so reading has to stop after the 13th byte, whatever
    // follows.
    const std::string bytes = legacyKick(u"m§1§2") + "\x00§3§4"s;
    auto r = parseLegacyPingReply(bytesOf(bytes));
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->motd, "m");
    EXPECT_EQ(r->playersMax, 2);
}

TEST(LegacyPing, LongMotdIsCutLikeTheModernOne) {
    // 'é' is two bytes of UTF-8: a cut at an odd byte count lands inside one.
    std::u16string wide(kMaxMotdFieldBytes / 2 + 10, u'é');
    // The one-byte a moves the end of each é to an odd offset. With a limit of 8, a and three é
    // make 7 bytes and the next é does not fit, hence the limit minus one below.
    wide.insert(0, 1, u'a');
    auto r = parseLegacyPingReply(bytesOf(legacyKick(wide + u"§1§2")));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->motd.size(), kMaxMotdFieldBytes - 1);
    EXPECT_TRUE(isValidUtf8(r->motd));

    // A cut right after a section sign takes the sign too.
    std::u16string coded((kMaxMotdFieldBytes - 2) / 2, u'é');
    // The é run leaves two bytes free, exactly the size of § in UTF-8, so the limit falls between
    // § and its code c.
    coded += u"§cred";
    r = parseLegacyPingReply(bytesOf(legacyKick(coded + u"§1§2")));
    ASSERT_TRUE(r);
    std::string kept;
    for (std::size_t i = 0; i < (kMaxMotdFieldBytes - 2) / 2; ++i) kept += "é";
    EXPECT_EQ(r->motd, kept);
}

}  // namespace
}  // namespace strovik
