/*
 * Decides which bytes of a file to send and reads them. parseRange turns a Range header into a
 * start and a length, falling back to the whole file when the header is malformed, and
 * rangeStillApplies tells whether an If-Range lets that range stand. FileSlice then reads such a
 * slice at explicit offsets, so the descriptor's own file position plays no part.
 */
#include "platform/byte_ranges.hpp"

#include "platform/entity_tags.hpp"
#include "platform/http_date.hpp"
#include "platform/text.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

namespace strovik {

RangeRequest parseRange(std::string_view header, std::uint64_t size) {
    constexpr std::string_view kUnit = "bytes=";
    RangeRequest whole;
    if (!header.starts_with(kUnit)) return whole;
    header.remove_prefix(kUnit.size());

    auto number = [](std::string_view s, std::uint64_t& out) {
        if (s.empty()) return false;
        std::uint64_t v = 0;
        for (char ch : s) {
            if (ch < '0' || ch > '9') return false;
            const auto d = static_cast<std::uint64_t>(ch - '0');
            // Larger than any file: saturate instead of wrapping.
            v = v > (UINT64_MAX - d) / 10 ? UINT64_MAX : v * 10 + d;
        }
        out = v;
        return true;
    };

    std::size_t specs = 0, satisfiable = 0;
    RangeRequest single;
    // Goes through the whole list even after a usable range, because one malformed entry later on
    // voids the header.
    while (true) {
        const auto comma = header.find(',');
        const std::string_view spec = trimOws(header.substr(0, comma));
        if (!spec.empty()) {
            ++specs;
            const auto dash = spec.find('-');
            if (dash == std::string_view::npos) return whole;
            const std::string_view first = trimOws(spec.substr(0, dash));
            const std::string_view last = trimOws(spec.substr(dash + 1));
            std::uint64_t a = 0, b = 0;
            if (first.empty()) {
                // The last b bytes.
                if (!number(last, b)) return whole;
                // "-0", or a suffix of an empty file, is well formed but selects nothing: it
                // counts as a range, not as a satisfiable one.
                if (b > 0 && size > 0) {
                    // Of 1000 bytes, "-200" gives start 800 and length 200, and "-5000" is cut to
                    // the whole 1000.
                    b = std::min(b, size);
                    single = {RangeRequest::Kind::Single, size - b, b};
                    ++satisfiable;
                }
            } else {
                if (!number(first, a)) return whole;
                if (!last.empty()) {
                    if (!number(last, b) || b < a) return whole;
                }
                if (a < size) {
                    // Of 1000 bytes, "900-5000" ends at 999 and has length 100. Since a < size,
                    // size is at least 1 and size - 1 cannot wrap.
                    const std::uint64_t end = last.empty() ? size - 1 : std::min(b, size - 1);
                    single = {RangeRequest::Kind::Single, a, end - a + 1};
                    ++satisfiable;
                }
            }
        }
        if (comma == std::string_view::npos) break;
        header.remove_prefix(comma + 1);
    }
    if (specs == 0) return whole;
    // Checked before the count of ranges, so several ranges that all miss the file are
    // unsatisfiable too.
    if (satisfiable == 0) return {RangeRequest::Kind::Unsatisfiable, 0, 0};
    // Several ranges are answered with the whole file, which a client must accept.
    if (specs > 1) return whole;
    return single;
}

bool rangeStillApplies(std::string_view ifRange, std::int64_t mtime, std::string_view etag) {
    ifRange = trimOws(ifRange);
    if (ifRange.empty()) return true;
    // A date such as "Wed, ..." also starts with W, hence the test for the slash.
    if (ifRange.front() == '"' || ifRange.starts_with("W/")) return entityTagMatchesStrongly(ifRange, etag);
    const auto t = parseHttpDate(ifRange);
    return t && mtime != 0 && *t == mtime;
}

std::size_t FileSlice::read(void* buf, std::size_t n, boost::beast::error_code& ec) {
    // pos_ never passes length_, as seek() refuses it and a read advances by at most n, so the
    // subtraction cannot wrap.
    n = static_cast<std::size_t>(std::min<std::uint64_t>(n, length_ - pos_));
    ec = {};
    if (n == 0) return 0;
    while (true) {
        const ssize_t r = ::pread(fd_.get(), buf, n, static_cast<off_t>(start_ + pos_));
        if (r < 0) {
            // A signal interrupted the call before it read anything; the same read is tried again.
            if (errno == EINTR) continue;
            ec = boost::beast::error_code(errno, boost::system::generic_category());
            return 0;
        }
        pos_ += static_cast<std::uint64_t>(r);
        return static_cast<std::size_t>(r);
    }
}

}  // namespace strovik
