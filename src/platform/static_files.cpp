#include "platform/static_files.hpp"

#include "platform/file_descriptor.hpp"
#include "platform/text.hpp"

#include "platform/http_server.hpp"

#include <boost/beast/core/file_base.hpp>
#include <boost/beast/http/basic_file_body.hpp>
#include <boost/beast/http/empty_body.hpp>

#include <fmt/format.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <exception>
#include <utility>
#include <vector>

namespace strovik {

namespace beast = boost::beast;

namespace {

using Request = http::request<http::string_body>;

// A listing stops after this many entries, so a huge directory cannot make
// one answer grow without bound.
constexpr std::size_t kMaxListingEntries = 20000;

// A byte range of an open file, read with pread: the file body of both
// whole-file and range answers.
class FileSlice {
public:
    FileSlice() = default;
    FileSlice(FileDescriptor fd, std::uint64_t start, std::uint64_t length)
        : fd_(std::move(fd)), start_(start), length_(length) {}

    bool is_open() const { return fd_.get() >= 0; }
    void close(beast::error_code& ec) {
        fd_.reset();
        ec = {};
    }
    void open(const char*, beast::file_mode, beast::error_code& ec) {
        ec = std::make_error_code(std::errc::operation_not_supported);
    }
    std::uint64_t size(beast::error_code& ec) const {
        ec = {};
        return length_;
    }
    std::uint64_t pos(beast::error_code& ec) const {
        ec = {};
        return pos_;
    }
    void seek(std::uint64_t offset, beast::error_code& ec) {
        if (offset > length_) {
            ec = std::make_error_code(std::errc::invalid_argument);
            return;
        }
        ec = {};
        pos_ = offset;
    }
    std::size_t read(void* buf, std::size_t n, beast::error_code& ec) {
        n = static_cast<std::size_t>(std::min<std::uint64_t>(n, length_ - pos_));
        ec = {};
        if (n == 0) return 0;
        while (true) {
            const ssize_t r = ::pread(fd_.get(), buf, n, static_cast<off_t>(start_ + pos_));
            if (r < 0) {
                if (errno == EINTR) continue;
                ec = beast::error_code(errno, boost::system::generic_category());
                return 0;
            }
            pos_ += static_cast<std::uint64_t>(r);
            return static_cast<std::size_t>(r);
        }
    }
    std::size_t write(const void*, std::size_t, beast::error_code& ec) {
        ec = std::make_error_code(std::errc::bad_file_descriptor);
        return 0;
    }

private:
    FileDescriptor fd_;
    std::uint64_t start_ = 0;
    std::uint64_t length_ = 0;
    std::uint64_t pos_ = 0;
};
using SliceBody = http::basic_file_body<FileSlice>;
static_assert(beast::is_file<FileSlice>::value);

std::string_view contentTypeFor(std::string_view name) {
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 15> types{{
        {".css", "text/css; charset=utf-8"},
        {".gif", "image/gif"},
        {".htm", "text/html; charset=utf-8"},
        {".html", "text/html; charset=utf-8"},
        {".ico", "image/vnd.microsoft.icon"},
        {".jpeg", "image/jpeg"},
        {".jpg", "image/jpeg"},
        {".js", "text/javascript; charset=utf-8"},
        {".json", "application/json"},
        {".png", "image/png"},
        {".svg", "image/svg+xml"},
        {".txt", "text/plain; charset=utf-8"},
        {".webp", "image/webp"},
        {".xml", "text/xml; charset=utf-8"},
        {".pdf", "application/pdf"},
    }};
    const auto dot = name.rfind('.');
    if (dot != std::string_view::npos) {
        std::string ext(name.substr(dot));
        for (char& c : ext) {
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        }
        for (const auto& [e, type] : types) {
            if (e == ext) return type;
        }
    }
    return "application/octet-stream";
}

// The path below the root as plain names: "", "." and ".." never survive, and
// ".." cannot climb above the root.
std::vector<std::string> pathComponents(std::string_view p) {
    std::vector<std::string> parts;
    std::size_t i = 0;
    while (i <= p.size()) {
        std::size_t j = p.find('/', i);
        if (j == std::string_view::npos) j = p.size();
        const std::string_view part = p.substr(i, j - i);
        i = j + 1;
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            if (!parts.empty()) parts.pop_back();
            continue;
        }
        parts.emplace_back(part);
    }
    return parts;
}

// Opens the path below the root one name at a time without following any
// symbolic link, so neither "..", nor a link, nor a rename race can lead
// outside. Answers the descriptor or the errno of the failing step.
int openBeneath(const std::string& root, const std::vector<std::string>& parts, FileDescriptor& out) {
    FileDescriptor cur(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (cur.get() < 0) return errno;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        // O_NONBLOCK: opening a FIFO must not wait for a writer (it is refused after fstat).
        int flags = O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK;
        if (i + 1 < parts.size()) flags |= O_DIRECTORY;
        FileDescriptor next(::openat(cur.get(), parts[i].c_str(), flags));
        if (next.get() < 0) return errno;
        cur = std::move(next);
    }
    out = std::move(cur);
    return 0;
}

http::message_generator plainError(const Request& req, http::status status, std::string_view text) {
    return finish(textResponse(req, status, text), req);
}

http::message_generator notFound(const Request& req) {
    return plainError(req, http::status::not_found, "404 page not found");
}

http::message_generator errnoResponse(const Request& req, int e) {
    switch (e) {
        case EACCES:
        case EPERM: return plainError(req, http::status::forbidden, "403 Forbidden");
        case ENOENT:
        case ENOTDIR:
        case ELOOP:
        case ENAMETOOLONG:
        case EINVAL:
        case ENXIO:
        case ENODEV: return notFound(req);
        default: return plainError(req, http::status::internal_server_error, "500 Internal Server Error");
    }
}

std::string_view queryOf(const Request& req) {
    const std::string_view target(req.target().data(), req.target().size());
    const auto q = target.find('?');
    return q == std::string_view::npos ? std::string_view() : target.substr(q + 1);
}

http::message_generator redirect(const Request& req, std::string location) {
    if (const auto q = queryOf(req); !q.empty()) location.append("?").append(q);
    http::response<http::string_body> res{http::status::moved_permanently, req.version()};
    res.set(http::field::location, location);
    res.keep_alive(req.keep_alive());
    return finish(std::move(res), req);
}

http::message_generator notModified(const Request& req, std::int64_t mtime) {
    http::response<http::empty_body> res{http::status::not_modified, req.version()};
    if (mtime != 0) res.set(http::field::last_modified, formatHttpDate(mtime));
    res.keep_alive(req.keep_alive());
    return res;
}

std::string_view headerOf(const Request& req, http::field f) {
    const auto it = req.find(f);
    if (it == req.end()) return {};
    return std::string_view(it->value().data(), it->value().size());
}

std::string_view trimOws(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

bool isGetOrHead(const Request& req) {
    return req.method() == http::verb::get || req.method() == http::verb::head;
}

enum class Precondition { proceed, notModified, failed };

// Without entity tags only "*" can match; dates compare in whole seconds.
Precondition checkPreconditions(const Request& req, std::int64_t mtime) {
    const std::string_view ifMatch = trimOws(headerOf(req, http::field::if_match));
    if (!ifMatch.empty()) {
        if (ifMatch != "*") return Precondition::failed;
    } else if (const auto ius = headerOf(req, http::field::if_unmodified_since); !ius.empty() && mtime != 0) {
        if (const auto t = parseHttpDate(ius); t && mtime > *t) return Precondition::failed;
    }
    const std::string_view ifNoneMatch = trimOws(headerOf(req, http::field::if_none_match));
    if (!ifNoneMatch.empty()) {
        if (ifNoneMatch == "*") return isGetOrHead(req) ? Precondition::notModified : Precondition::failed;
        return Precondition::proceed;
    }
    if (const auto ims = headerOf(req, http::field::if_modified_since); !ims.empty() && mtime != 0 && isGetOrHead(req)) {
        if (const auto t = parseHttpDate(ims); t && mtime <= *t) return Precondition::notModified;
    }
    return Precondition::proceed;
}

// A range request stands only while the file is the one the client has.
bool rangeStillApplies(const Request& req, std::int64_t mtime) {
    const std::string_view ifRange = trimOws(headerOf(req, http::field::if_range));
    if (ifRange.empty()) return true;
    if (ifRange.front() == '"' || ifRange.starts_with("W/")) return false;
    const auto t = parseHttpDate(ifRange);
    return t && mtime != 0 && *t == mtime;
}

http::message_generator serveFile(const Request& req, FileDescriptor fd, const struct stat& st,
                                  std::string_view name) {
    const std::int64_t mtime = st.st_mtim.tv_sec;
    switch (checkPreconditions(req, mtime)) {
        case Precondition::failed: {
            http::response<http::string_body> res{http::status::precondition_failed, req.version()};
            res.keep_alive(req.keep_alive());
            return finish(std::move(res), req);
        }
        case Precondition::notModified: return notModified(req, mtime);
        case Precondition::proceed: break;
    }

    const auto size = static_cast<std::uint64_t>(st.st_size);
    RangeRequest range;
    if (const auto h = headerOf(req, http::field::range); !h.empty() && isGetOrHead(req) && rangeStillApplies(req, mtime)) {
        range = parseRange(h, size);
    }
    if (range.kind == RangeRequest::Kind::Unsatisfiable) {
        auto res = textResponse(req, http::status::range_not_satisfiable, "invalid range: failed to overlap");
        res.set(http::field::content_range, fmt::format("bytes */{}", size));
        return finish(std::move(res), req);
    }
    const bool partial = range.kind == RangeRequest::Kind::Single;
    const std::uint64_t start = partial ? range.start : 0;
    const std::uint64_t length = partial ? range.length : size;

    http::response_header<> head;
    head.version(req.version());
    head.result(partial ? http::status::partial_content : http::status::ok);
    if (mtime != 0) head.set(http::field::last_modified, formatHttpDate(mtime));
    head.set(http::field::content_type, contentTypeFor(name));
    // The type follows the name; a browser must not guess another from the bytes.
    head.set("X-Content-Type-Options", "nosniff");
    head.set(http::field::accept_ranges, "bytes");
    if (partial) head.set(http::field::content_range, fmt::format("bytes {}-{}/{}", start, start + length - 1, size));

    if (req.method() == http::verb::head) {
        http::response<http::empty_body> res{std::move(head)};
        res.content_length(length);
        res.keep_alive(req.keep_alive());
        return res;
    }
    http::response<SliceBody> res{std::move(head)};
    beast::error_code ec;
    res.body().reset(FileSlice(std::move(fd), start, length), ec);
    if (ec) return plainError(req, http::status::internal_server_error, "500 Internal Server Error");
    res.content_length(length);
    res.keep_alive(req.keep_alive());
    return res;
}

struct DirCloser {
    void operator()(DIR* d) const noexcept { ::closedir(d); }
};

http::message_generator serveDirectory(const Request& req, const FileDescriptor& fd, const struct stat& st) {
    const std::int64_t mtime = st.st_mtim.tv_sec;
    if (const auto ims = headerOf(req, http::field::if_modified_since); !ims.empty() && mtime != 0) {
        if (const auto t = parseHttpDate(ims); t && mtime <= *t) return notModified(req, mtime);
    }
    const int dupFd = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, 0);
    if (dupFd < 0) return errnoResponse(req, errno);
    std::unique_ptr<DIR, DirCloser> dir(::fdopendir(dupFd));
    if (!dir) {
        const int e = errno;
        ::close(dupFd);
        return errnoResponse(req, e);
    }
    struct Entry {
        std::string name;
        bool isDir;
    };
    std::vector<Entry> entries;
    while (entries.size() < kMaxListingEntries) {
        errno = 0;
        const dirent* d = ::readdir(dir.get());
        if (!d) {
            if (errno != 0) {
                return plainError(req, http::status::internal_server_error, "Error reading directory");
            }
            break;
        }
        const std::string_view name(d->d_name);
        if (name == "." || name == "..") continue;
        bool isDir = d->d_type == DT_DIR;
        if (d->d_type == DT_UNKNOWN) {
            struct stat est {};
            isDir = ::fstatat(::dirfd(dir.get()), d->d_name, &est, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(est.st_mode);
        }
        entries.push_back({std::string(name), isDir});
    }
    std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });

    std::string body = "<!doctype html>\n<meta name=\"viewport\" content=\"width=device-width\">\n<pre>\n";
    for (const auto& e : entries) {
        const std::string shown = e.isDir ? e.name + "/" : e.name;
        body += fmt::format("<a href=\"{}\">{}</a>\n", htmlEscape(percentEncode(e.name) + (e.isDir ? "/" : "")),
                            htmlEscape(shown));
    }
    body += "</pre>\n";

    http::response<http::string_body> res{http::status::ok, req.version()};
    res.set(http::field::content_type, "text/html; charset=utf-8");
    res.set("X-Content-Type-Options", "nosniff");
    if (mtime != 0) res.set(http::field::last_modified, formatHttpDate(mtime));
    res.body() = std::move(body);
    res.keep_alive(req.keep_alive());
    return finish(std::move(res), req);
}

http::message_generator serveStaticUnchecked(const Request& req, const std::string& root,
                                             std::string_view rawRemainder) {
    if (!isGetOrHead(req)) {
        auto res = textResponse(req, http::status::method_not_allowed, "405 method not allowed");
        res.set(http::field::allow, "GET, HEAD");
        return finish(std::move(res), req);
    }
    const auto decoded = percentDecode(rawRemainder);
    if (!decoded) return plainError(req, http::status::bad_request, "400 Bad Request");
    // A NUL would cut the name short in the system call; such a name cannot exist.
    if (decoded->find('\0') != std::string::npos) return notFound(req);

    const std::vector<std::string> parts = pathComponents(*decoded);
    FileDescriptor fd;
    if (const int e = openBeneath(root, parts, fd); e != 0) return errnoResponse(req, e);
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return errnoResponse(req, errno);

    const bool endsWithSlash = decoded->empty() || decoded->back() == '/';
    if (S_ISDIR(st.st_mode)) {
        // Relative links of a listing resolve only below a trailing slash.
        if (!endsWithSlash && !parts.empty()) return redirect(req, percentEncode(parts.back()) + "/");
        return serveDirectory(req, fd, st);
    }
    if (!S_ISREG(st.st_mode)) return notFound(req);
    if (endsWithSlash) return redirect(req, "../" + percentEncode(parts.back()));
    return serveFile(req, std::move(fd), st, parts.back());
}

// ---- HTTP dates ----

constexpr std::array<std::string_view, 7> kDays{"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 7> kLongDays{"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                    "Thursday", "Friday", "Saturday"};
constexpr std::array<std::string_view, 12> kMonths{"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// A small cursor over the date text; every read checks what is left.
struct DateCursor {
    std::string_view s;

    bool literal(std::string_view lit) {
        if (!s.starts_with(lit)) return false;
        s.remove_prefix(lit.size());
        return true;
    }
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
        for (std::size_t i = 0; i < N; ++i) {
            if (s.starts_with(names[i])) {
                s.remove_prefix(names[i].size());
                index = static_cast<int>(i);
                return true;
            }
        }
        return false;
    }
    bool clock(int& h, int& m, int& sec) {
        return digits(2, h) && literal(":") && digits(2, m) && literal(":") && digits(2, sec);
    }
};

std::optional<std::int64_t> civilToUnix(int year, int month, int day, int h, int m, int sec) {
    using namespace std::chrono;
    if (h > 23 || m > 59 || sec > 60) return std::nullopt;
    const year_month_day ymd{std::chrono::year{year}, std::chrono::month{static_cast<unsigned>(month)},
                             std::chrono::day{static_cast<unsigned>(day)}};
    if (!ymd.ok()) return std::nullopt;
    const auto days = sys_days(ymd).time_since_epoch().count();
    return static_cast<std::int64_t>(days) * 86400 + h * 3600 + m * 60 + std::min(sec, 59);
}

}  // namespace

std::string formatHttpDate(std::int64_t unixSeconds) {
    const std::time_t t = static_cast<std::time_t>(unixSeconds);
    std::tm tm{};
    gmtime_r(&t, &tm);
    return fmt::format("{}, {:02} {} {:04} {:02}:{:02}:{:02} GMT", kDays[static_cast<std::size_t>(tm.tm_wday)],
                       tm.tm_mday, kMonths[static_cast<std::size_t>(tm.tm_mon)], tm.tm_year + 1900, tm.tm_hour,
                       tm.tm_min, tm.tm_sec);
}

std::optional<std::int64_t> parseHttpDate(std::string_view s) {
    int wd = 0, day = 0, mon = 0, year = 0, h = 0, m = 0, sec = 0;
    // IMF-fixdate: "Sun, 06 Nov 1994 08:49:37 GMT"
    {
        DateCursor c{s};
        if (c.oneOf(kDays, wd) && c.literal(", ") && c.digits(2, day) && c.literal(" ") && c.oneOf(kMonths, mon) &&
            c.literal(" ") && c.digits(4, year) && c.literal(" ") && c.clock(h, m, sec) && c.literal(" GMT") &&
            c.s.empty()) {
            return civilToUnix(year, mon + 1, day, h, m, sec);
        }
    }
    // RFC 850: "Sunday, 06-Nov-94 08:49:37 GMT"
    {
        DateCursor c{s};
        if (c.oneOf(kLongDays, wd) && c.literal(", ") && c.digits(2, day) && c.literal("-") && c.oneOf(kMonths, mon) &&
            c.literal("-") && c.digits(2, year) && c.literal(" ") && c.clock(h, m, sec) && c.literal(" GMT") &&
            c.s.empty()) {
            return civilToUnix(year < 69 ? 2000 + year : 1900 + year, mon + 1, day, h, m, sec);
        }
    }
    // asctime: "Sun Nov  6 08:49:37 1994"
    {
        DateCursor c{s};
        if (c.oneOf(kDays, wd) && c.literal(" ") && c.oneOf(kMonths, mon) && c.literal(" ")) {
            bool ok = c.literal(" ") ? c.digits(1, day) : c.digits(2, day);
            if (ok && c.literal(" ") && c.clock(h, m, sec) && c.literal(" ") && c.digits(4, year) && c.s.empty()) {
                return civilToUnix(year, mon + 1, day, h, m, sec);
            }
        }
    }
    return std::nullopt;
}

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
                if (b > 0 && size > 0) {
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
    if (satisfiable == 0) return {RangeRequest::Kind::Unsatisfiable, 0, 0};
    // Several ranges are answered with the whole file, which a client must accept.
    if (specs > 1) return whole;
    return single;
}

http::message_generator serveStatic(const Request& req, const std::string& root, std::string_view rawRemainder) {
    try {
        return serveStaticUnchecked(req, root, rawRemainder);
    } catch (const std::exception&) {
        return plainError(req, http::status::internal_server_error, "500 Internal Server Error");
    }
}

}  // namespace strovik
