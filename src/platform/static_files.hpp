// The static file server over one directory (the icon files): files with
// conditional and single byte-range requests, directory listings, and no
// path that could resolve to anything outside the directory.
#pragma once

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/message_generator.hpp>
#include <boost/beast/http/string_body.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace strovik {

// Answers a GET or HEAD for `rawRemainder`, the request path after the
// route's prefix, still percent-encoded and without the query. An empty
// remainder addresses `root` itself. Never throws.
boost::beast::http::message_generator serveStatic(
    const boost::beast::http::request<boost::beast::http::string_body>& req, const std::string& root,
    std::string_view rawRemainder);

// HTTP dates (IMF-fixdate, RFC 850 and asctime forms) as seconds since the epoch.
std::optional<std::int64_t> parseHttpDate(std::string_view s);
// IMF-fixdate, "Sun, 06 Nov 1994 08:49:37 GMT".
std::string formatHttpDate(std::int64_t unixSeconds);

// What a Range header asks of a file of `size` bytes.
struct RangeRequest {
    enum class Kind {
        Whole,          // no usable single range: send everything
        Single,         // one satisfiable range
        Unsatisfiable,  // byte ranges, none of which overlaps the file
    };
    Kind kind = Kind::Whole;
    std::uint64_t start = 0;
    std::uint64_t length = 0;
};
RangeRequest parseRange(std::string_view header, std::uint64_t size);

}  // namespace strovik
