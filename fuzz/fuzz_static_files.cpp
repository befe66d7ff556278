// The static file route: request paths and the Range, conditional, If-Range
// and entity-tag headers, against a small directory with a link that points
// out, with listings on or off.
#include "platform/byte_ranges.hpp"
#include "platform/http_date.hpp"
#include "platform/static_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

using namespace strovik;
namespace http = boost::beast::http;

namespace {

// Written only to the file outside the root, so finding its start in a response proves that the
// route left the root.
constexpr std::string_view kOutside = "OUTSIDE-BYTES-NEVER-SERVED";

void put(const std::string& path, std::string_view content) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) std::abort();
    if (::write(fd, content.data(), content.size()) != static_cast<ssize_t>(content.size())) std::abort();
    ::close(fd);
}

// base/secret.txt lies outside base/root; root holds files, a directory and links.
const std::string& root() {
    // The lambda runs on the first call only; later inputs in the same process share this one
    // tree.
    static const std::string r = [] {
        char tmpl[] = "/tmp/strovik-fuzz-static-XXXXXX";
        if (!::mkdtemp(tmpl)) std::abort();
        // Static, so that the captureless exit handler can name it. It is built before atexit is
        // called, so the handler runs before it is destroyed.
        static const std::string base = tmpl;
        std::atexit([] {
            std::error_code ec;
            std::filesystem::remove_all(base, ec);
        });
        put(base + "/secret.txt", kOutside);
        const std::string r = base + "/root";
        ::mkdir(r.c_str(), 0755);
        ::mkdir((r + "/sub").c_str(), 0755);
        // Ten bytes, the same size that parseRange is given below.
        put(r + "/icon.png", "0123456789");
        put(r + "/sub/a.png", "abc");
        // The name holds characters that a directory listing has to escape in HTML.
        put(r + "/<&>.txt", "x");
        if (::symlink("../secret.txt", (r + "/out").c_str()) != 0) std::abort();
        // Points at base itself, so "up/secret.txt" is a second way to the outside file, through a
        // linked directory.
        if (::symlink("..", (r + "/up").c_str()) != 0) std::abort();
        return r;
    }();
    return r;
}

// Takes the text up to the next line feed.
std::string_view field(std::string_view& in) {
    // Without a line feed the whole rest is the field and the input becomes empty, so the fields
    // after it are empty too.
    const auto nl = in.find('\n');
    std::string_view f = in.substr(0, nl);
    in = nl == std::string_view::npos ? std::string_view() : in.substr(nl + 1);
    return f;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view in(reinterpret_cast<const char*>(data), size);
    const std::string_view flags = field(in);
    const std::string_view remainder = field(in);
    const std::string_view range = field(in);
    const std::string_view date = field(in);
    const std::string_view ifRange = field(in);
    const std::string_view tags = field(in);

    (void)parseHttpDate(date);
    const RangeRequest r = parseRange(range, 10);
    // A single range must hold at least one byte and end within the 10: start 8 with length 2
    // passes, length 3 traps.
    if (r.kind == RangeRequest::Kind::Single && (r.length == 0 || r.start + r.length > 10)) __builtin_trap();

    // Each low bit of the first byte picks one variant. For '5', which is 53 or 32+16+4+1, that is
    // HEAD, HTTP/1.1, If-Unmodified-Since, If-None-Match and no listings.
    const unsigned mode = flags.empty() ? 0 : static_cast<unsigned char>(flags[0]);
    http::request<http::string_body> req{(mode & 1) ? http::verb::head : http::verb::get, "/iconcache/x",
                                         (mode & 2) ? 10u : 11u};
    // Header values cannot carry line breaks; the parser would refuse them.
    auto clean = [](std::string_view v) {
        std::string s(v);
        for (char& c : s) {
            // Line feeds need no case here, as field() has already split on them.
            if (c == '\r' || c == '\0') c = ' ';
        }
        return s;
    };
    // An empty field leaves its header out, so requests without conditions are covered as well.
    if (!range.empty()) req.set(http::field::range, clean(range));
    if (!date.empty()) req.set((mode & 4) ? http::field::if_unmodified_since : http::field::if_modified_since, clean(date));
    if (!ifRange.empty()) req.set(http::field::if_range, clean(ifRange));
    if (!tags.empty()) req.set((mode & 8) ? http::field::if_match : http::field::if_none_match, clean(tags));

    StaticOptions options;
    options.fileCacheControl = "public, max-age=31536000, immutable";
    options.listDirectories = (mode & 16) == 0;
    http::message_generator gen = serveStatic(req, root(), remainder, options);
    std::string wire;
    boost::beast::error_code ec;
    // Collects the serialized response, header and body. Consuming exactly what was prepared moves
    // the generator on; on an error the bytes gathered so far are still checked.
    while (!gen.is_done()) {
        auto buffers = gen.prepare(ec);
        if (ec) break;
        std::size_t n = 0;
        for (const auto& b : buffers) {
            wire.append(static_cast<const char*>(b.data()), b.size());
            n += b.size();
        }
        gen.consume(n);
    }
    // The first 12 characters, "OUTSIDE-BYTE", are enough, so a body cut short after them is
    // caught too.
    if (wire.find(kOutside.substr(0, 12)) != std::string::npos) __builtin_trap();
    return 0;
}
