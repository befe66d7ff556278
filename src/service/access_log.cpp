/*
 * Turns the figures of one HTTP request into a line of text or JSON and hands it to the log's
 * sink. AccessLog::write stamps the time and calls formatAccessLine, which picks the formatter.
 * Both formatters show the client and the duration alike, but text uses local time and a dash for
 * empty fields, while JSON uses UTC and keeps empty strings.
 */
#include "service/access_log.hpp"

#include "platform/log.hpp"

#include <fmt/format.h>

#include <unistd.h>

#include <ctime>

namespace strovik {

// The match is exact, so "JSON" gives nothing, which differs from "off", a valid choice.
std::optional<AccessLogFormat> accessLogFormatOf(std::string_view text) {
    if (text == "off") return AccessLogFormat::off;
    if (text == "text") return AccessLogFormat::text;
    if (text == "json") return AccessLogFormat::json;
    return std::nullopt;
}

namespace {

// Fields are separated by spaces, so the dash keeps later ones in their place.
std::string_view orDash(std::string_view s) { return s.empty() ? std::string_view("-") : s; }

std::string clientText(const boost::asio::ip::address& a) {
    // The unspecified address stands for a connection already gone.
    if (a.is_unspecified()) return "-";
    // is_v6 has to be tested first, because to_v6 throws for an IPv4 address. A v4-mapped client
    // is printed in plain dotted form.
    if (a.is_v6() && a.to_v6().is_v4_mapped())
        return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, a.to_v6()).to_string();
    return a.to_string();
}

// Keeps the fraction: 1,234,567 ns becomes 1.234567, which both formats print as 1.235.
double millis(std::chrono::steady_clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

std::string textLine(const HttpAccess& a, std::chrono::system_clock::time_point now) {
    const std::time_t t = std::chrono::system_clock::to_time_t(now);
    std::tm local{};
    localtime_r(&t, &local);
    return formatLogLine(local, fmt::format("{} {} {} {} {} {:.3f}ms {}", orDash(a.requestId), clientText(a.client),
                                            orDash(a.method), a.status, a.bytes, millis(a.duration),
                                            orDash(a.path)));
}

std::string jsonLine(const HttpAccess& a, std::chrono::system_clock::time_point now) {
    const std::time_t t = std::chrono::system_clock::to_time_t(now);
    std::tm utc{};
    gmtime_r(&t, &utc);
    // strftime has no field for milliseconds, so they are worked out apart: 1700000000042 ms since
    // the epoch leaves 42, printed as ".042Z".
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
    char stamp[32];
    const std::size_t n = std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &utc);
    std::string line;
    line.reserve(192 + a.path.size());
    line.append(R"({"time":")").append(stamp, n).append(fmt::format(".{:03d}Z\"", ms));
    line.append(R"(,"request_id":)");
    // The literals around these calls hold no quotes for the value, so appendJsonString has to
    // supply them.
    appendJsonString(line, a.requestId);
    line.append(R"(,"client":)");
    appendJsonString(line, clientText(a.client));
    line.append(R"(,"method":)");
    appendJsonString(line, a.method);
    line.append(R"(,"path":)");
    appendJsonString(line, a.path);
    // The doubled brace after the duration is fmt's escape for the single one that closes the
    // object.
    line.append(fmt::format(R"(,"status":{},"bytes":{},"duration_ms":{:.3f}}})", a.status, a.bytes,
                            millis(a.duration)));
    line.push_back('\n');
    return line;
}

}  // namespace

std::string formatAccessLine(AccessLogFormat format, const HttpAccess& access,
                             std::chrono::system_clock::time_point now) {
    switch (format) {
        case AccessLogFormat::off: break;
        case AccessLogFormat::text: return textLine(access, now);
        case AccessLogFormat::json: return jsonLine(access, now);
    }
    return {};
}

void writeToStdout(std::string_view line) {
    const char* p = line.data();
    std::size_t left = line.size();
    while (left > 0) {
        // write may take fewer bytes than offered: if 200 of 300 go out, the next round offers the
        // last 100. A zero or negative result drops the rest of the line without a report.
        const ssize_t w = ::write(STDOUT_FILENO, p, left);
        if (w <= 0) break;
        p += w;
        left -= static_cast<std::size_t>(w);
    }
}

void AccessLog::write(const HttpAccess& access) const {
    // When logging is off, neither the clock nor the sink is touched.
    if (format_ == AccessLogFormat::off) return;
    sink_(formatAccessLine(format_, access, std::chrono::system_clock::now()));
}

}  // namespace strovik
