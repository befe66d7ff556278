/*
 * Tests varint encoding, whole-buffer decoding and byte-by-byte reading, then the decoding of a
 * Java packet's length prefix from a partly received buffer. Tables pair literal bytes with the
 * expected value and byte count. In the decode table a size of 0 means that no number came out,
 * whether the bytes ran out or went on too long.
 */
#include "game/varint.hpp"

#include "game/java_packets.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace strovik {
namespace {

using B = std::vector<std::uint8_t>;

// Each byte carries seven bits, low ones first, and its high bit says that more follow. 300 is 2 *
// 128 + 44, so it becomes 0x2C with the high bit set, 0xAC, and then 0x02.
TEST(VarInt, EncodesLowestGroupFirst) {
    struct Case {
        std::uint64_t value;
        B bytes;
    } cases[] = {
        {0, {0x00}},
        {1, {0x01}},
        {47, {0x2F}},
        {127, {0x7F}},
        {128, {0x80, 0x01}},
        {300, {0xAC, 0x02}},
        {25565, {0xDD, 0xC7, 0x01}},
        {2097151, {0xFF, 0xFF, 0x7F}},
        {2147483647, {0xFF, 0xFF, 0xFF, 0xFF, 0x07}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(encodeVarInt(c.value), c.bytes);
        std::string s;
        appendVarInt(s, c.value);
        EXPECT_EQ(s, std::string(c.bytes.begin(), c.bytes.end()));
        DecodedVarInt d = decodeVarInt(c.bytes);
        EXPECT_EQ(d.value, static_cast<std::int64_t>(c.value));
        EXPECT_EQ(d.size, c.bytes.size());
    }
}

TEST(VarInt, DecodeStopsAtTheLastByteAndRejectsSixContinuations) {
    struct Case {
        const char* name;
        B bytes;
        // A failed decode gives value 0 and size 0, so the size tells it from a real zero: 80 80
        // 00 also decodes to 0 but uses 3 bytes. Six bytes of seven bits hold 42 bits, hence the
        // largest value (1 << 42) - 1.
        std::int64_t value;
        std::size_t size;
    } cases[] = {
        {"trailing bytes are not consumed", {0xAC, 0x02, 0xFF, 0xFF}, 300, 2},
        {"empty buffer", {}, 0, 0},
        {"ends inside the varint", {0x80, 0x80}, 0, 0},
        {"six bytes, last without high bit", {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F}, (std::int64_t{1} << 42) - 1, 6},
        {"sixth byte with high bit", {0x80, 0x80, 0x80, 0x80, 0x80, 0x80}, 0, 0},
        {"sixth byte with high bit, more follow", {0x80, 0x80, 0x80, 0x80, 0x80, 0x81, 0x01}, 0, 0},
        {"redundant zero groups", {0x80, 0x80, 0x00}, 0, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DecodedVarInt d = decodeVarInt(c.bytes);
        EXPECT_EQ(d.value, c.value);
        EXPECT_EQ(d.size, c.size);
        EXPECT_GE(d.value, 0);
    }
}

TEST(VarInt, ReaderReportsTooBigOnTheSixthContinuationByte) {
    VarIntReader r;
    // Five continuation bytes are within the limit; the sixth settles it without waiting for a
    // seventh.
    for (int i = 0; i < 5; ++i) ASSERT_EQ(r.feed(0x80), VarIntReader::State::More);
    EXPECT_EQ(r.feed(0x80), VarIntReader::State::TooBig);

    VarIntReader ok;
    EXPECT_EQ(ok.feed(0xDD), VarIntReader::State::More);
    EXPECT_EQ(ok.feed(0xC7), VarIntReader::State::More);
    EXPECT_EQ(ok.feed(0x01), VarIntReader::State::Done);
    EXPECT_EQ(ok.value(), 25565);
}

// The response packet's length prefix as the reader meets it: a cut prefix
// asks for more bytes, a whole one is checked before any byte of the packet.
TEST(JavaPacketFrame, PrefixIsDecodedFromWhatHasArrived) {
    struct Case {
        const char* name;
        B got;
        // 0 without an error means the prefix is not complete yet, and length is then not
        // compared. A sixth byte of 0x01 stands for 1 << 35, which is 34359738368; 80 80 80 02 is
        // 2 << 21, exactly the 4 MiB ceiling.
        std::size_t prefixSize;
        std::size_t length;
        std::string err;
    } cases[] = {
        {"nothing yet", {}, 0, 0, ""},
        {"cut inside the prefix", {0xDD, 0xC7}, 0, 0, ""},
        {"one-byte prefix, packet not yet here", {0x10}, 1, 16, ""},
        {"prefix and more", {0xDD, 0xC7, 0x01, 0x00, 0x05}, 3, 25565, ""},
        {"six-byte prefix", {0x80, 0x80, 0x80, 0x80, 0x80, 0x01}, 0, 0, "packet length too large: 34359738368"},
        {"five continuations still wait", {0x80, 0x80, 0x80, 0x80, 0x80}, 0, 0, ""},
        {"sixth continuation", {0x80, 0x80, 0x80, 0x80, 0x80, 0x80}, 0, 0, "varint too big"},
        {"length 0", {0x00, 0x01}, 0, 0, "invalid packet length: 0"},
        {"at the ceiling", {0x80, 0x80, 0x80, 0x02}, 4, 4 * 1024 * 1024, ""},
        {"past the ceiling", {0x81, 0x80, 0x80, 0x02}, 0, 0, "packet length too large: 4194305"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto f = decodeJavaPacketFrame(c.got);
        if (!c.err.empty()) {
            ASSERT_FALSE(f);
            EXPECT_EQ(f.error().text(), c.err);
            continue;
        }
        ASSERT_TRUE(f) << f.error().text();
        EXPECT_EQ(f->prefixSize, c.prefixSize);
        if (c.prefixSize != 0) {
            EXPECT_EQ(f->length, c.length);
        }
    }
}

}  // namespace
}  // namespace strovik
