/*
 * Checks the matching of a header's entity tag list against a file's own tag, and the making of
 * that tag from file metadata. The list tests run the same value through weak and strong
 * comparison, since a W/ prefix may only matter to the strong one. The file tests change one stat
 * field at a time and see whether the tag follows.
 */
#include "platform/entity_tags.hpp"

#include <gtest/gtest.h>

#include <string>

namespace strovik {
namespace {

TEST(EntityTagList, WeakAndStrongComparison) {
    constexpr std::string_view kTag = "\"1f-e-abc\"";
    const struct {
        // A std::string, because the last row carries a NUL: the tag is 10 bytes and the length 11
        // takes in the byte after it, which must spoil the match.
        std::string value;
        bool weak;
        bool strong;
    } cases[] = {
        {"\"1f-e-abc\"", true, true},
        {" \t\"1f-e-abc\" ", true, true},
        {"*", true, true},
        {"W/\"1f-e-abc\"", true, false},
        {"w/\"1f-e-abc\"", false, false},
        {"\"x\", \"1f-e-abc\"", true, true},
        {"\"x\",W/\"1f-e-abc\" , \"y\"", true, false},
        {", ,\"1f-e-abc\",", true, true},
        {"\"a,b\", \"1f-e-abc\"", true, true},  // a comma inside a tag is part of it
        {"\"x\"", false, false},
        {"\"1F-E-ABC\"", false, false},
        {"\"1f-e-abc", false, false},
        {"1f-e-abc", false, false},
        {"\"1f-e-abc\" \"x\"", false, false},
        {"\"1f-e-abc\", junk", false, false},  // a broken list matches nothing
        {"\"1f-e-abc\", *", false, false},
        {"\"\"", false, false},
        {"", false, false},
        {",", false, false},
        {std::string("\"1f-e-abc\"\0", 11), false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(entityTagListMatches(c.value, kTag, TagComparison::weak), c.weak);
        EXPECT_EQ(entityTagListMatches(c.value, kTag, TagComparison::strong), c.strong);
    }
    // A weak tag of our own never matches strongly, even itself.
    EXPECT_TRUE(entityTagListMatches("\"v\"", "W/\"v\"", TagComparison::weak));
    EXPECT_FALSE(entityTagListMatches("W/\"v\"", "W/\"v\"", TagComparison::strong));
    // Without a tag of our own nothing matches, not even "*".
    EXPECT_FALSE(entityTagListMatches("*", "", TagComparison::weak));
}

// The list is 500,000 bytes long, 5 for each of 100,000 entries. A matcher that recursed once per
// entry could run out of stack here. The tag sought comes last, so a match needs the full walk.
TEST(EntityTagList, LongValuesAreReadInPlace) {
    std::string value;
    for (int i = 0; i < 100000; ++i) value += "\"x\", ";
    EXPECT_FALSE(entityTagListMatches(value, "\"y\"", TagComparison::weak));
    EXPECT_TRUE(entityTagListMatches(value + "\"y\"", "\"y\"", TagComparison::weak));
}

TEST(FileEntityTag, ChangesWithInodeSizeOrNanoseconds) {
    // Zeroed first, so that fields not set below are equal in each copy.
    struct stat base {};
    base.st_ino = 0x1f;
    base.st_size = 14;
    base.st_mtim = {1, 5};
    // Inode, size and time are in hex: 0x1f, 14 as e, and 1 s plus 5 ns as 1000000005 ns, which is
    // 3b9aca05.
    EXPECT_EQ(fileEntityTag(base), "\"1f-e-3b9aca05\"");

    // Works on a fresh copy of base, so each check differs from it in a single field.
    auto changed = [&](auto change) {
        struct stat st = base;
        change(st);
        return fileEntityTag(st);
    };
    EXPECT_NE(changed([](struct stat& st) { st.st_ino = 0x20; }), fileEntityTag(base));
    EXPECT_NE(changed([](struct stat& st) { st.st_size = 15; }), fileEntityTag(base));
    EXPECT_NE(changed([](struct stat& st) { st.st_mtim.tv_nsec = 6; }), fileEntityTag(base));
    // Fields that say nothing about the bytes leave it alone.
    EXPECT_EQ(changed([](struct stat& st) { st.st_atim = {99, 9}; }), fileEntityTag(base));
}

}  // namespace
}  // namespace strovik
