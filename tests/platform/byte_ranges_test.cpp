/*
 * Checks how a Range header is turned into a slice of a file, and when an If-Range header still
 * lets that slice be used. The first test fixes the file size and compares kind, start and length.
 * The second compares an If-Range value with the file's modification time and entity tag, and
 * expects a plain yes or no.
 */
#include "platform/byte_ranges.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string_view>

namespace strovik {
namespace {

using Kind = RangeRequest::Kind;

// Both ends of a range are inclusive, so 0-4 is 5 bytes. With 20 bytes, 5-100 is cut at byte 19
// and gives 15, while the suffix -50 is cut to the full 20 and stays Single.
TEST(ParseRange, SingleRangesAreClampedAndEverythingElseIsTheWholeFile) {
    constexpr std::uint64_t kSize = 20;
    const struct {
        const char* header;
        Kind kind;
        std::uint64_t start, length;
    } cases[] = {
        {"bytes=0-4", Kind::Single, 0, 5},
        {"bytes= 3 - 3 ", Kind::Single, 3, 1},
        {"bytes=10-", Kind::Single, 10, 10},
        {"bytes=5-100", Kind::Single, 5, 15},
        {"bytes=-5", Kind::Single, 15, 5},
        {"bytes=-50", Kind::Single, 0, 20},
        {"bytes=20-30", Kind::Unsatisfiable, 0, 0},
        {"bytes=-0", Kind::Unsatisfiable, 0, 0},
        {"bytes=99999999999999999999999-", Kind::Unsatisfiable, 0, 0},
        {"bytes=0-1,3-4", Kind::Whole, 0, 0},
        {"bytes=5-2", Kind::Whole, 0, 0},
        {"bytes=x-2", Kind::Whole, 0, 0},
        {"bytes=", Kind::Whole, 0, 0},
        {"items=0-4", Kind::Whole, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.header);
        const RangeRequest r = parseRange(c.header, kSize);
        EXPECT_EQ(r.kind, c.kind);
        // Start and length are compared for Single only; the zeros in the other rows are fillers.
        if (c.kind == Kind::Single) {
            EXPECT_EQ(r.start, c.start);
            EXPECT_EQ(r.length, c.length);
        }
    }
}

TEST(RangeStillApplies, OnlyWithoutIfRangeOrForTheSameDateOrStrongTag) {
    // The rows with this date match to the second: 08:49:38 is refused, and so is the right date
    // against a file time of 0.
    constexpr std::int64_t kMtime = 784111777;  // Sun, 06 Nov 1994 08:49:37 GMT
    constexpr std::string_view kTag = "\"a-1\"";
    const struct {
        const char* ifRange;
        std::int64_t mtime;
        std::string_view etag;
        bool want;
    } cases[] = {
        {"", kMtime, kTag, true},
        {" Sun, 06 Nov 1994 08:49:37 GMT ", kMtime, kTag, true},
        {"Sun, 06 Nov 1994 08:49:38 GMT", kMtime, kTag, false},
        {"Sun, 06 Nov 1994 08:49:37 GMT", 0, kTag, false},
        {"\"an-entity-tag\"", kMtime, kTag, false},
        {" \"a-1\" ", kMtime, kTag, true},
        {"\"a-1\"", kMtime, "", false},
        {"W/\"a-1\"", kMtime, kTag, false},
        {"\"a-1\", \"a-1\"", kMtime, kTag, false},
        {"*", kMtime, kTag, false},
        {"yesterday", kMtime, kTag, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ifRange);
        EXPECT_EQ(rangeStillApplies(c.ifRange, c.mtime, c.etag), c.want);
    }
}

}  // namespace
}  // namespace strovik
