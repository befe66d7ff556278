/*
 * Checks how text from outside is made fit for a log: as a stamped plain line, and as a JSON
 * string inside a line. In both, control bytes are written as visible escapes, so that one message
 * cannot pass for two lines. The stamp is passed in as a broken-down time, which keeps the results
 * independent of the clock and the time zone.
 */
#include "platform/log.hpp"

#include <gtest/gtest.h>

#include <string>

namespace strovik {
namespace {

// Takes the year and month as people write them; std::tm counts years from 1900 and months from 0,
// so March 2024 is stored as 124 and 2. The weekday and day of the year stay 0.
std::tm at(int year, int month, int day, int hour, int minute, int second) {
    std::tm t{};
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = minute;
    t.tm_sec = second;
    return t;
}

// Only a line feed at the very end counts as the message's own: "a\n\n" keeps the last one and
// shows the first as \x0a. Backslashes are not doubled, so a typed \x0a looks the same as an
// escaped line feed.
TEST(LogLine, StampMessageAndOneLineFeed) {
    struct Case {
        const char* name;
        std::string message;
        std::string want;
    } cases[] = {
        {"plain", "Starting strovik on 0.0.0.0:8080", "2024/03/07 09:05:02 Starting strovik on 0.0.0.0:8080\n"},
        {"own line feed kept, none added", "done\n", "2024/03/07 09:05:02 done\n"},
        {"empty", "", "2024/03/07 09:05:02 \n"},
        {"only a line feed", "\n", "2024/03/07 09:05:02 \n"},
        {"forged line", "HTTP80 direct check failed for evil\n2099/01/01 00:00:00 FORGED",
         "2024/03/07 09:05:02 HTTP80 direct check failed for evil\\x0a2099/01/01 00:00:00 FORGED\n"},
        {"carriage return, tab, escape, delete", "a\rb\tc\x1b[0md\x7f",
         "2024/03/07 09:05:02 a\\x0db\\x09c\\x1b[0md\\x7f\n"},
        {"NUL", std::string("a\0b", 3), "2024/03/07 09:05:02 a\\x00b\n"},
        {"only the last line feed is the message's end", "a\n\n", "2024/03/07 09:05:02 a\\x0a\n"},
        {"carriage return before the end", "a\r\n", "2024/03/07 09:05:02 a\\x0d\n"},
        {"UTF-8 and backslashes stay", "caf\xc3\xa9 \\x0a \xc2\x85", "2024/03/07 09:05:02 caf\xc3\xa9 \\x0a \xc2\x85\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(formatLogLine(at(2024, 3, 7, 9, 5, 2), c.message), c.want);
    }
}

TEST(LogLine, TwentyFourHourClock) {
    EXPECT_EQ(formatLogLine(at(1999, 12, 31, 23, 59, 58), "x"), "1999/12/31 23:59:58 x\n");
    EXPECT_EQ(formatLogLine(at(2000, 1, 1, 0, 0, 0), "x"), "2000/01/01 00:00:00 x\n");
}

// Lines other tools parse as JSON: whatever bytes a client sent, the string
// stays one valid JSON string on one line.
TEST(JsonString, EscapesWhatCannotStandAsItself) {
    const struct {
        const char* name;
        std::string text;
        std::string want;
    } cases[] = {
        {"plain", "/mc/status", R"("/mc/status")"},
        {"quote and backslash", R"(a"b\c)", R"("a\"b\\c")"},
        {"control bytes and delete", std::string("a\n\r\0\x1b\x7f", 6), R"("a\u000a\u000d\u0000\u001b\u007f")"},
        {"valid UTF-8 stays", "caf\xc3\xa9 \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xf0\x9f\x98\x80\""},
        {"a lone continuation byte", "a\x80" "b", R"("a\u0080b")"},
        {"a cut sequence", "\xe2\x82", R"("\u00e2\u0082")"},
        {"an overlong form", "\xc0\xaf", R"("\u00c0\u00af")"},
        {"a surrogate", "\xed\xa0\x80", R"("\u00ed\u00a0\u0080")"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // appendJsonString adds to what is there, so each row starts with an empty string.
        std::string out;
        appendJsonString(out, c.text);
        EXPECT_EQ(out, c.want);
    }
}

}  // namespace
}  // namespace strovik
