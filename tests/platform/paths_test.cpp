#include "platform/paths.hpp"

#include <gtest/gtest.h>

namespace strovik {
namespace {

struct PathCase {
    const char* in;
    const char* want;
};

// A request path stays rooted, ".." stops at the root, and a trailing slash
// (also one a final "." or ".." implies) is kept.
TEST(CleanRequestPath, RootedWithTheTrailingSlashKept) {
    const PathCase cases[] = {
        {"", "/"},
        {"/", "/"},
        {".", "/"},
        {"..", "/"},
        {"/a/b", "/a/b"},
        {"/a/b/", "/a/b/"},
        {"a/b", "/a/b"},
        {"//a///b//", "/a/b/"},
        {"/a/./b/.", "/a/b/"},
        {"/a/b/..", "/a/"},
        {"/a/../../..", "/"},
        {"/../etc/passwd", "/etc/passwd"},
        {"/a/..b/c", "/a/..b/c"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(cleanRequestPath(c.in), c.want);
    }
}

// A file path keeps its kind: a relative one stays relative with its leading
// "..", a rooted one stops at the root, and no trailing slash remains.
TEST(CleanFilePath, RelativeStaysRelativeAndNoTrailingSlash) {
    const PathCase cases[] = {
        {"", "."},
        {".", "."},
        {"./", "."},
        {"/", "/"},
        {"a/b/", "a/b"},
        {"./mcicc", "mcicc"},
        {"a//b/./c", "a/b/c"},
        {"a/../..", ".."},
        {"../../a/../b", "../../b"},
        {"/../a/..", "/"},
        {"/x/y/../z.png", "/x/z.png"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(cleanFilePath(c.in), c.want);
    }
}

TEST(PercentEncodePath, KeepsWhatAPathAllowsAndEscapesTheRest) {
    EXPECT_EQ(percentEncodePath("/a b/c?d#e%f"), "/a%20b/c%3Fd%23e%25f");
    EXPECT_EQ(percentEncodePath("/!$&'()*+,;=:@-._~"), "/!$&'()*+,;=:@-._~");
}

}  // namespace
}  // namespace strovik
