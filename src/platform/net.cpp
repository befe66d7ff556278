/*
 * Converts between text and hosts, ports, integers and IP addresses, and words system errors. The
 * readers work on string views and answer nullopt for malformed input instead of throwing for it.
 * parseIp takes a colon as the sign of IPv6 and leaves other text to parseIPv4; ipText goes the
 * other way and shares v4Text between plain and mapped IPv4 addresses. Both error functions pass
 * the system's message through lowerFirst. No state is kept between calls.
 */
#include "platform/net.hpp"

#include <boost/asio/error.hpp>

#include <array>
#include <charconv>
#include <cstdio>
#include <cstring>

namespace strovik {

namespace asio = boost::asio;

std::string joinHostPort(std::string_view host, std::string_view port) {
    std::string out;
    out.reserve(host.size() + port.size() + 3);
    if (host.find(':') != std::string_view::npos) {
        out.push_back('[');
        out.append(host);
        out.push_back(']');
    } else {
        out.append(host);
    }
    out.push_back(':');
    out.append(port);
    return out;
}

std::string joinHostPort(std::string_view host, std::int64_t port) {
    return joinHostPort(host, std::to_string(port));
}

std::optional<HostPort> splitHostPort(std::string_view s) {
    auto colon = s.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;  // missing port
    std::string_view host;
    std::size_t j = 0, k = 0;  // where "[" and "]" may not appear again
    // For "[::1]:80" the bracket closes at 4 and the last colon is at 5, so the host is "::1" and
    // the bracket searches below start at 1 and 5, past the accepted pair. Without brackets both
    // searches cover the whole text.
    if (!s.empty() && s[0] == '[') {
        auto end = s.find(']');
        if (end == std::string_view::npos) return std::nullopt;
        if (end + 1 == s.size()) return std::nullopt;  // "[host]" with no port
        if (end + 1 != colon) return std::nullopt;     // "[host]x:port" or too many colons
        host = s.substr(1, end - 1);
        j = 1;
        k = end + 1;
    } else {
        host = s.substr(0, colon);
        if (host.find(':') != std::string_view::npos) return std::nullopt;  // too many colons
    }
    if (s.find('[', j) != std::string_view::npos) return std::nullopt;
    if (s.find(']', k) != std::string_view::npos) return std::nullopt;
    // The parts are not checked further: ":80" gives an empty host, and the port may be any text
    // without brackets.
    return HostPort{std::string(host), std::string(s.substr(colon + 1))};
}

std::optional<std::int64_t> parseInt64(std::string_view s) {
    if (s.empty()) return std::nullopt;
    bool neg = false;
    if (s[0] == '+' || s[0] == '-') {
        neg = s[0] == '-';
        s.remove_prefix(1);
    }
    // A sign alone is not a number.
    if (s.empty()) return std::nullopt;
    std::uint64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        unsigned d = static_cast<unsigned>(c - '0');
        // Tests before multiplying, because unsigned arithmetic would wrap silently: v * 10 + d
        // fits exactly when v is at most (UINT64_MAX - d) / 10, rounded down.
        if (v > (UINT64_MAX - d) / 10) return std::nullopt;
        v = v * 10 + d;
    }
    if (neg) {
        if (v > static_cast<std::uint64_t>(INT64_MAX) + 1) return std::nullopt;
        // Negated while unsigned, since the lowest value has no positive signed counterpart: for
        // "-9223372036854775808" v is 2^63, 0 - v is 2^63 again, and the cast gives INT64_MIN.
        return static_cast<std::int64_t>(0 - v);
    }
    if (v > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<std::int64_t>(v);
}

static std::optional<asio::ip::address_v4> parseIPv4(std::string_view s) {
    asio::ip::address_v4::bytes_type b{};
    std::size_t part = 0, i = 0;
    while (part < 4) {
        std::size_t start = i;
        unsigned v = 0;
        // Stops after three digits, so v stays below 1000. A fourth digit is left unread and fails
        // the dot test, or the end test after the last part.
        while (i < s.size() && s[i] >= '0' && s[i] <= '9' && i - start < 3) {
            v = v * 10 + static_cast<unsigned>(s[i] - '0');
            ++i;
        }
        std::size_t len = i - start;
        // A single "0" is a valid part, while "01" is refused, as some readers take a leading zero
        // for octal.
        if (len == 0 || v > 255 || (len > 1 && s[start] == '0')) return std::nullopt;
        b[part++] = static_cast<unsigned char>(v);
        if (part < 4) {
            if (i >= s.size() || s[i] != '.') return std::nullopt;
            ++i;
        }
    }
    if (i != s.size()) return std::nullopt;
    return asio::ip::address_v4(b);
}

std::optional<asio::ip::address> parseIp(std::string_view s) {
    if (s.find(':') == std::string_view::npos) {
        if (auto v4 = parseIPv4(s)) return asio::ip::address(*v4);
        return std::nullopt;
    }
    // Zones are refused here because make_address_v6 would accept "fe80::1%1" with its scope.
    if (s.find('%') != std::string_view::npos || s.size() > 64) return std::nullopt;
    boost::system::error_code ec;
    auto v6 = asio::ip::make_address_v6(std::string(s), ec);
    if (ec) return std::nullopt;
    return asio::ip::address(v6);
}

namespace {
// Dotted quad without inet_ntop, whose glibc version formats through sprintf.
std::string v4Text(const asio::ip::address_v4& a) {
    std::string out;
    out.reserve(15);
    char digits[4];
    for (unsigned char b : a.to_bytes()) {
        if (!out.empty()) out.push_back('.');
        // to_chars writes no terminator; the pointer it returns marks the end of the one to three
        // digits.
        out.append(digits, std::to_chars(digits, digits + sizeof(digits), unsigned{b}).ptr);
    }
    return out;
}
}  // namespace

std::string ipText(const asio::ip::address& a) {
    if (a.is_v4()) return v4Text(a.to_v4());
    auto v6 = a.to_v6();
    if (v6.is_v4_mapped()) return v4Text(asio::ip::make_address_v4(asio::ip::v4_mapped, v6));
    auto b = v6.to_bytes();
    std::array<unsigned, 8> w{};
    for (int i = 0; i < 8; ++i) w[i] = (unsigned(b[2 * i]) << 8) | b[2 * i + 1];
    // Longest run of zero words (at least two) is written as "::"; the first wins a tie.
    int bestStart = -1, bestLen = 0;
    for (int i = 0; i < 8;) {
        if (w[i] != 0) {
            ++i;
            continue;
        }
        int j = i;
        while (j < 8 && w[j] == 0) ++j;
        if (j - i > bestLen && j - i >= 2) {
            bestStart = i;
            bestLen = j - i;
        }
        i = j;
    }
    std::string out;
    char buf[8];
    for (int i = 0; i < 8; ++i) {
        // For 2001:db8:0:0:0:0:0:1 the run starts at word 2 and is 5 long: "::" is written, i
        // moves to 6 and the loop's own step takes it to 7, the final 1. With no run, bestStart
        // stays -1 and never matches.
        if (i == bestStart) {
            out += "::";
            i += bestLen - 1;
            continue;
        }
        // No separator at the start or after "::", which already ends in a colon.
        if (!out.empty() && out.back() != ':') out.push_back(':');
        int n = std::snprintf(buf, sizeof buf, "%x", w[i]);
        out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
}

asio::ip::address unmapV4(const asio::ip::address& a) {
    if (a.is_v6() && a.to_v6().is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
    return a;
}

namespace {
// Lower-cases the first letter unless the text opens with an acronym.
std::string lowerFirst(std::string s) {
    if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z' && !(s.size() > 1 && s[1] >= 'A' && s[1] <= 'Z'))
        s[0] = static_cast<char>(s[0] - 'A' + 'a');
    return s;
}
}  // namespace

std::string socketErrorText(const boost::system::error_code& ec) {
    if (ec == asio::error::eof) return "EOF";
    if (ec == asio::error::operation_aborted) return "operation was canceled";
    return lowerFirst(ec.message());
}

std::string errnoText(int e) {
    char buf[256];
    // This is the GNU strerror_r: it returns the text, which may lie in a static string rather
    // than in buf, so the returned pointer is what must be read.
    return lowerFirst(strerror_r(e, buf, sizeof buf));
}

}  // namespace strovik
