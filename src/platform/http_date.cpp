/*
 * Writes dates in one fixed form and reads three, converting to and from Unix seconds in UTC. The
 * parser tries each form in turn on the full text with a new `DateCursor`; the first whose whole
 * shape fits passes its fields to `civilToUnix`, which checks their ranges. The name tables serve
 * both directions, so their order matters.
 */
#include "platform/http_date.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <ctime>

namespace strovik {

namespace {

// Sunday comes first because `tm_wday` counts from Sunday as 0.
constexpr std::array<std::string_view, 7> kDays{"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 7> kLongDays{"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                    "Thursday", "Friday", "Saturday"};
// Indexed from 0 like `tm_mon`; the parser adds 1 for the calendar types.
constexpr std::array<std::string_view, 12> kMonths{"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// A small cursor over the date text; every read checks what is left.
struct DateCursor {
    std::string_view s;

    // A mismatch leaves the cursor where it was, so a caller can test for optional text and then
    // try something else.
    bool literal(std::string_view lit) {
        if (!s.starts_with(lit)) return false;
        s.remove_prefix(lit.size());
        return true;
    }
    // Takes exactly `n` digits, with no sign or padding, and sets `out` only on success.
    bool digits(std::size_t n, int& out) {
        if (s.size() < n) return false;
        int v = 0;
        for (std::size_t i = 0; i < n; ++i) {
            if (s[i] < '0' || s[i] > '9') return false;
            v = v * 10 + (s[i] - '0');
        }
        s.remove_prefix(n);
        out = v;
        return true;
    }
    template <std::size_t N>
    bool oneOf(const std::array<std::string_view, N>& names, int& index) {
        // The first prefix match wins, which is sound because no name in a table begins another.
        for (std::size_t i = 0; i < N; ++i) {
            if (s.starts_with(names[i])) {
                s.remove_prefix(names[i].size());
                index = static_cast<int>(i);
                return true;
            }
        }
        return false;
    }
    // Checks the shape only; 99:99:99 passes here and is refused by `civilToUnix`.
    bool clock(int& h, int& m, int& sec) {
        return digits(2, h) && literal(":") && digits(2, m) && literal(":") && digits(2, sec);
    }
};

std::optional<std::int64_t> civilToUnix(int year, int month, int day, int h, int m, int sec) {
    using namespace std::chrono;
    // Second 60 is let through for leap seconds and counted as 59 below, so 23:59:60 equals
    // 23:59:59.
    if (h > 23 || m > 59 || sec > 60) return std::nullopt;
    const year_month_day ymd{std::chrono::year{year}, std::chrono::month{static_cast<unsigned>(month)},
                             std::chrono::day{static_cast<unsigned>(day)}};
    // Refuses days the calendar lacks, such as 30 February or day 0.
    if (!ymd.ok()) return std::nullopt;
    const auto days = sys_days(ymd).time_since_epoch().count();
    // 6 Nov 1994 is day 9075, so 08:49:37 gives 784080000 + 31777 = 784111777. Dates before 1970
    // come out negative.
    return static_cast<std::int64_t>(days) * 86400 + h * 3600 + m * 60 + std::min(sec, 59);
}

}  // namespace

std::string formatHttpDate(std::int64_t unixSeconds) {
    const std::time_t t = static_cast<std::time_t>(unixSeconds);
    std::tm tm{};
    // Fills the local `tm`, where `gmtime` would use a buffer shared between threads.
    gmtime_r(&t, &tm);
    return fmt::format("{}, {:02} {} {:04} {:02}:{:02}:{:02} GMT", kDays[static_cast<std::size_t>(tm.tm_wday)],
                       tm.tm_mday, kMonths[static_cast<std::size_t>(tm.tm_mon)], tm.tm_year + 1900, tm.tm_hour,
                       tm.tm_min, tm.tm_sec);
}

std::optional<std::int64_t> parseHttpDate(std::string_view s) {
    // Shared by the three attempts: a failed one may leave values behind, but a form that matches
    // has set every field anew. The weekday is read but not compared with the date.
    int wd = 0, day = 0, mon = 0, year = 0, h = 0, m = 0, sec = 0;
    // IMF-fixdate: "Sun, 06 Nov 1994 08:49:37 GMT"
    {
        DateCursor c{s};
        if (c.oneOf(kDays, wd) && c.literal(", ") && c.digits(2, day) && c.literal(" ") && c.oneOf(kMonths, mon) &&
            c.literal(" ") && c.digits(4, year) && c.literal(" ") && c.clock(h, m, sec) && c.literal(" GMT") &&
            c.s.empty()) {
            // Once the shape fits, an impossible date ends the parse with no value; the other
            // forms are not tried.
            return civilToUnix(year, mon + 1, day, h, m, sec);
        }
    }
    // RFC 850: "Sunday, 06-Nov-94 08:49:37 GMT"
    {
        // "Sunday" also begins with "Sun", but the first form then wants a comma, fails and leads
        // here.
        DateCursor c{s};
        if (c.oneOf(kLongDays, wd) && c.literal(", ") && c.digits(2, day) && c.literal("-") && c.oneOf(kMonths, mon) &&
            c.literal("-") && c.digits(2, year) && c.literal(" ") && c.clock(h, m, sec) && c.literal(" GMT") &&
            c.s.empty()) {
            // Two-digit years pivot at 69: 94 is 1994, 68 is 2068 and 69 is 1969.
            return civilToUnix(year < 69 ? 2000 + year : 1900 + year, mon + 1, day, h, m, sec);
        }
    }
    // asctime: "Sun Nov  6 08:49:37 1994"
    {
        DateCursor c{s};
        if (c.oneOf(kDays, wd) && c.literal(" ") && c.oneOf(kMonths, mon) && c.literal(" ")) {
            // Single-digit days are padded with a space: after "Nov " a second space means one
            // digit follows, otherwise two, as in "Nov 16".
            bool ok = c.literal(" ") ? c.digits(1, day) : c.digits(2, day);
            if (ok && c.literal(" ") && c.clock(h, m, sec) && c.literal(" ") && c.digits(4, year) && c.s.empty()) {
                return civilToUnix(year, mon + 1, day, h, m, sec);
            }
        }
    }
    return std::nullopt;
}

}  // namespace strovik
