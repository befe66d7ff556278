/*
 * Answers one GET or HEAD request for a path below a root directory, with a file, a byte range of
 * it, a listing, a redirect or an error. The raw path is percent-decoded, split into plain names
 * and opened one name at a time; the kind, size and validators then come from fstat on the open
 * descriptor, not from a second look at the path. A regular file passes its preconditions first
 * and range selection second, and its descriptor then moves into the response body. A directory is
 * read into memory, sorted and written out as HTML. Failures while opening travel as errno values
 * and become statuses in errnoResponse.
 */
#include "platform/static_files.hpp"

#include "platform/byte_ranges.hpp"
#include "platform/entity_tags.hpp"
#include "platform/file_descriptor.hpp"
#include "platform/http_date.hpp"
#include "platform/http_responses.hpp"
#include "platform/text.hpp"

#include <boost/beast/http/empty_body.hpp>
#include <boost/range/iterator_range.hpp>

#include <fmt/format.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <exception>
#include <optional>
#include <utility>
#include <vector>

namespace strovik {

namespace beast = boost::beast;

namespace {

using Request = http::request<http::string_body>;

// A listing stops after this many entries, so a huge directory cannot make
// one answer grow without bound.
constexpr std::size_t kMaxListingEntries = 20000;

// Only the text from the last dot on counts, folded to lower case: "Photo.JPG" looks up ".jpg" and
// gives image/jpeg, while "a.tar.gz" looks up ".gz", finds nothing and gets the generic binary
// type. The answer points at string literals, so it outlives `name`.
std::string_view contentTypeFor(std::string_view name) {
    // The length is spelled out, so a new entry means raising it too. Keys must be lower case,
    // because the extension is folded before the comparison.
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
    // With i equal to the size, find fails, the part is empty and i moves past the end, which
    // stops the loop. "a//b/../c" is read as a, "", b, "..", c and leaves a and c.
    while (i <= p.size()) {
        std::size_t j = p.find('/', i);
        if (j == std::string_view::npos) j = p.size();
        const std::string_view part = p.substr(i, j - i);
        i = j + 1;
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            // A ".." with nothing left to remove is dropped, so "../../x" comes out as x.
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
    // The root itself is opened without O_NOFOLLOW, so it may be a symbolic link; the names below
    // it may not. With no parts the loop is skipped and the caller gets the root directory.
    FileDescriptor cur(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (cur.get() < 0) return errno;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        // O_NONBLOCK: opening a FIFO must not wait for a writer (it is refused after fstat).
        int flags = O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK;
        // The names before the last must be directories. The last may be of another kind, so the
        // caller has to check it with fstat.
        if (i + 1 < parts.size()) flags |= O_DIRECTORY;
        // Each name is looked up relative to the directory already held open, so renaming or
        // replacing a parent meanwhile cannot redirect the remaining steps.
        FileDescriptor next(::openat(cur.get(), parts[i].c_str(), flags));
        if (next.get() < 0) return errno;
        cur = std::move(next);
    }
    // `out` is written only once the last step has succeeded; on an error it keeps what it held.
    out = std::move(cur);
    return 0;
}

http::message_generator plainError(const Request& req, http::status status, std::string_view text) {
    return finish(textResponse(req, status, text), req);
}

// A missing name, a file used as a directory (ENOTDIR) and a symbolic link refused by O_NOFOLLOW
// (ELOOP) all look like a missing file to the client. Trouble on the server's side, such as
// running out of descriptors, falls to the default and gives a 500.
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

// Splits at the first "?" only: "/a?x=1?y" gives "x=1?y". A missing query and an empty one look
// the same. The view points into the request.
std::string_view queryOf(const Request& req) {
    const std::string_view target(req.target().data(), req.target().size());
    const auto q = target.find('?');
    return q == std::string_view::npos ? std::string_view() : target.substr(q + 1);
}

// The path remainder comes without its query, so the query is taken from the request target again:
// location "a/" with the query "v=2" becomes "a/?v=2".
http::message_generator redirect(const Request& req, std::string location) {
    if (const auto q = queryOf(req); !q.empty()) location.append("?").append(q);
    http::response<http::string_body> res{http::status::moved_permanently, req.version()};
    res.set(http::field::location, location);
    res.keep_alive(req.keep_alive());
    return finish(std::move(res), req);
}

// A file's validators and caching rule, sent alike on its 200, 206 and 304.
struct FileValidators {
    // Zero stands for no usable time: Last-Modified is then left out, and the date comparisons are
    // skipped as well.
    std::int64_t mtime = 0;
    std::string etag;
    // A view into the caller's options, which must outlive this object; set() copies the text into
    // the header.
    std::string_view cacheControl;

    template <class Fields>
    void applyTo(Fields& f) const {
        if (mtime != 0) f.set(http::field::last_modified, formatHttpDate(mtime));
        if (!etag.empty()) f.set(http::field::etag, etag);
        if (!cacheControl.empty()) f.set(http::field::cache_control, cacheControl);
    }
};

http::message_generator notModified(const Request& req, const FileValidators& v) {
    http::response<http::empty_body> res{http::status::not_modified, req.version()};
    v.applyTo(res);
    res.keep_alive(req.keep_alive());
    return res;
}

// An absent field and an empty one both give an empty view. Only the first line of a repeated
// field is seen, which is why tag lists go through anyTagMatches instead.
std::string_view headerOf(const Request& req, http::field f) {
    const auto it = req.find(f);
    if (it == req.end()) return {};
    return std::string_view(it->value().data(), it->value().size());
}

bool isGetOrHead(const Request& req) {
    return req.method() == http::verb::get || req.method() == http::verb::head;
}

// Whether any line of a tag-list field names `etag` (several lines of one
// field make one list); nothing when the field is absent or blank.
std::optional<bool> anyTagMatches(const Request& req, http::field f, std::string_view etag, TagComparison cmp) {
    std::optional<bool> matched;
    for (const auto& line : boost::make_iterator_range(req.equal_range(f))) {
        const std::string_view value(line.value().data(), line.value().size());
        if (trimOws(value).empty()) continue;
        // value_or(false) turns "no line yet" into "seen, but no match". A blank line followed by
        // one naming another tag thus ends as false, not as nothing. After a match the later lines
        // are not parsed.
        matched = matched.value_or(false) || entityTagListMatches(value, etag, cmp);
    }
    return matched;
}

enum class Precondition { proceed, notModified, failed };

// In the order of RFC 9110 13.2.2: a tag field, when present, overrules the
// date field of its kind. Dates compare in whole seconds.
Precondition checkPreconditions(const Request& req, std::int64_t mtime, std::string_view etag) {
    // The condition tests whether the field is present, and *m whether it matched. A present field
    // that matches therefore still skips the date branch.
    if (const auto m = anyTagMatches(req, http::field::if_match, etag, TagComparison::strong)) {
        if (!*m) return Precondition::failed;
    } else if (const auto ius = headerOf(req, http::field::if_unmodified_since); !ius.empty() && mtime != 0) {
        // A file changed at second 1000 fails against a date of 999 and passes against 1000. A
        // date that does not parse is ignored.
        if (const auto t = parseHttpDate(ius); t && mtime > *t) return Precondition::failed;
    }
    if (const auto m = anyTagMatches(req, http::field::if_none_match, etag, TagComparison::weak)) {
        if (*m) return isGetOrHead(req) ? Precondition::notModified : Precondition::failed;
        // Returning here keeps If-Modified-Since out of play: a differing tag counts as a change
        // even when the date would say otherwise.
        return Precondition::proceed;
    }
    if (const auto ims = headerOf(req, http::field::if_modified_since); !ims.empty() && mtime != 0 && isGetOrHead(req)) {
        if (const auto t = parseHttpDate(ims); t && mtime <= *t) return Precondition::notModified;
    }
    return Precondition::proceed;
}

// Takes over `fd`, and `st` must describe that same descriptor. `name` only selects the content
// type.
http::message_generator serveFile(const Request& req, FileDescriptor fd, const struct stat& st,
                                  std::string_view name, const StaticOptions& options) {
    const std::int64_t mtime = st.st_mtim.tv_sec;
    const FileValidators validators{mtime, fileEntityTag(st), options.fileCacheControl};
    switch (checkPreconditions(req, mtime, validators.etag)) {
        case Precondition::failed: {
            http::response<http::string_body> res{http::status::precondition_failed, req.version()};
            res.keep_alive(req.keep_alive());
            return finish(std::move(res), req);
        }
        case Precondition::notModified: return notModified(req, validators);
        case Precondition::proceed: break;
    }

    const auto size = static_cast<std::uint64_t>(st.st_size);
    RangeRequest range;
    const std::string_view rangeHeader = headerOf(req, http::field::range);
    // A failed If-Range check skips parseRange altogether, so a client holding an older version is
    // not sent a piece of the new one.
    if (!rangeHeader.empty() && isGetOrHead(req) &&
        rangeStillApplies(headerOf(req, http::field::if_range), mtime, validators.etag)) {
        range = parseRange(rangeHeader, size);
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
    validators.applyTo(head);
    head.set(http::field::content_type, contentTypeFor(name));
    // The type follows the name; a browser must not guess another from the bytes.
    head.set("X-Content-Type-Options", "nosniff");
    head.set(http::field::accept_ranges, "bytes");
    // The last position is inclusive, hence the minus one: start 200 and length 100 of a 1000-byte
    // file give "bytes 200-299/1000".
    if (partial) head.set(http::field::content_range, fmt::format("bytes {}-{}/{}", start, start + length - 1, size));

    // A HEAD answer carries the status, fields and Content-Length that the GET would have, without
    // a body.
    if (req.method() == http::verb::head) {
        http::response<http::empty_body> res{std::move(head)};
        res.content_length(length);
        res.keep_alive(req.keep_alive());
        return res;
    }
    http::response<SliceBody> res{std::move(head)};
    beast::error_code ec;
    // The body takes the descriptor over, because the response is sent after this function has
    // returned and the file must stay open until then.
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
    // A listing has no entity tag, so only the date is compared. Adding, removing or renaming an
    // entry updates the directory's own time.
    if (const auto ims = headerOf(req, http::field::if_modified_since); !ims.empty() && mtime != 0) {
        if (const auto t = parseHttpDate(ims); t && mtime <= *t) return notModified(req, FileValidators{mtime, {}, {}});
    }
    // closedir also closes the descriptor given to fdopendir, so the stream gets a duplicate and
    // `fd` stays with the caller.
    const int dupFd = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, 0);
    if (dupFd < 0) return errnoResponse(req, errno);
    std::unique_ptr<DIR, DirCloser> dir(::fdopendir(dupFd));
    if (!dir) {
        // Saved first, because close may overwrite errno. A failed fdopendir has not taken dupFd
        // over, so it is closed here.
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
        // readdir answers null both at the end and on an error, and only the error sets errno;
        // without this reset an old value would look like a failure.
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
        // Some file systems do not report the type, so the entry is looked up without following
        // links. A symbolic link is listed as a non-directory either way, and so is an entry whose
        // lookup fails.
        if (d->d_type == DT_UNKNOWN) {
            struct stat est {};
            isDir = ::fstatat(::dirfd(dir.get()), d->d_name, &est, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(est.st_mode);
        }
        entries.push_back({std::string(name), isDir});
    }
    // The order is by bytes, so "Z" comes before "a". If the limit was reached, these are the
    // first entries readdir gave, not the first by name.
    std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });

    std::string body = "<!doctype html>\n<meta name=\"viewport\" content=\"width=device-width\">\n<pre>\n";
    for (const auto& e : entries) {
        const std::string shown = e.isDir ? e.name + "/" : e.name;
        // Percent-encoding keeps "?", "#" or ":" in a name from being read as URL syntax: a
        // directory "a b" links to "a%20b/".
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
                                             std::string_view rawRemainder, const StaticOptions& options) {
    if (!isGetOrHead(req)) {
        auto res = textResponse(req, http::status::method_not_allowed, "405 method not allowed");
        res.set(http::field::allow, "GET, HEAD");
        return finish(std::move(res), req);
    }
    // Decoding comes before splitting, so "%2e%2e" and "%2F" reach pathComponents as ".." and "/"
    // and get the same treatment as the plain forms.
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
    // A path such as "a/.." reduces to the root and leaves no last name to redirect to, hence the
    // check of `parts` below.
    if (S_ISDIR(st.st_mode)) {
        if (!options.listDirectories) return notFound(req);
        // Relative links of a listing resolve only below a trailing slash.
        if (!endsWithSlash && !parts.empty()) return redirect(req, percentEncode(parts.back()) + "/");
        return serveDirectory(req, fd, st);
    }
    if (!S_ISREG(st.st_mode)) return notFound(req);
    // `parts` cannot be empty here, since without names the descriptor is the root directory,
    // answered above. Seen from "a.txt/", the location "../a.txt" leads back to the file.
    if (endsWithSlash) return redirect(req, "../" + percentEncode(parts.back()));
    return serveFile(req, std::move(fd), st, parts.back(), options);
}

}  // namespace

http::message_generator serveStatic(const Request& req, const std::string& root, std::string_view rawRemainder,
                                    const StaticOptions& options) {
    // A standard exception from any step below, such as a failed allocation, ends as a 500 for
    // this one request.
    try {
        return serveStaticUnchecked(req, root, rawRemainder, options);
    } catch (const std::exception&) {
        return plainError(req, http::status::internal_server_error, "500 Internal Server Error");
    }
}

}  // namespace strovik
