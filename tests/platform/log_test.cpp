#include "platform/log.hpp"

#include <gtest/gtest.h>

#include <string>

namespace strovik {
namespace {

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

}  // namespace
}  // namespace strovik
