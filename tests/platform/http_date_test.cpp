/*
 * Checks that HTTP dates are written in one form and read in three, all to the same count of
 * seconds since 1970.
 */
#include "platform/http_date.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>

namespace strovik {
namespace {

// The two-digit year 94 reads as 1994. A day such as 31 Feb is refused, not rolled into March, and
// outer blanks are not trimmed here. The epoch's 0 must stay distinct from nullopt.
TEST(HTTPDate, FormatsAndParsesTheThreeForms) {
    EXPECT_EQ(formatHttpDate(1700000000), "Tue, 14 Nov 2023 22:13:20 GMT");
    EXPECT_EQ(formatHttpDate(784111777), "Sun, 06 Nov 1994 08:49:37 GMT");
    const struct {
        const char* text;
        std::optional<std::int64_t> want;
    } cases[] = {
        {"Sun, 06 Nov 1994 08:49:37 GMT", 784111777},
        {"Sunday, 06-Nov-94 08:49:37 GMT", 784111777},
        {"Sun Nov  6 08:49:37 1994", 784111777},
        {"Thu, 01 Jan 1970 00:00:00 GMT", 0},
        {"Sun, 06 Nov 1994 08:49:37 UTC", std::nullopt},
        {"Sun, 06 Nov 1994 08:49:37 GMT ", std::nullopt},
        {"Sun, 31 Feb 1994 08:49:37 GMT", std::nullopt},
        {"Sun, 06 Nov 1994 24:00:00 GMT", std::nullopt},
        {"Sun, 06 Nov 1994 08:49", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(parseHttpDate(c.text), c.want);
    }
}

}  // namespace
}  // namespace strovik
