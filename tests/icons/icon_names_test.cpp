#include "icons/icon_names.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace strovik {
namespace {

using namespace std::chrono_literals;

TEST(IconAddDate, IsUTCPlusNine) {
    using namespace std::chrono;
    const struct {
        sys_seconds utc;
        const char* want;
    } cases[] = {
        {sys_days{2025y / 12 / 14} + 10h + 30min + 5s, "2025-12-14T19:30:05+09:00"},
        {sys_days{2025y / 12 / 31} + 20h, "2026-01-01T05:00:00+09:00"},
        {sys_days{2024y / 2 / 28} + 15h + 59min + 59s, "2024-02-29T00:59:59+09:00"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.want);
        EXPECT_EQ(iconAddDate(c.utc + 999ms), c.want);
    }
}

TEST(DecodeIconBase64, DecodesStandardPaddedText) {
    const struct {
        std::string in, out;
    } cases[] = {
        {"", ""},
        {"QQ==", "A"},
        {"QUI=", "AB"},
        {"QUJD", "ABC"},
        {"QU\r\nJD\n", "ABC"},
        {"\n\nQQ=\n=", "A"},
        {"+/+/", "\xfb\xff\xbf"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        auto got = decodeIconBase64(c.in);
        ASSERT_TRUE(got) << got.error().text();
        EXPECT_EQ(*got, c.out);
    }
    // "QUJ\xf4": the last byte is no digit, though libsodium alone would take it for one.
    for (std::string bad : {"QQ", "QQ=", "-_-_", "QUJD=", "QUJD\t", "QUJ\xf4", "Q\xaaJD", "QUJD\xf4\xf4\xf4\xf4"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(decodeIconBase64(bad));
    }
}

}  // namespace
}  // namespace strovik
