/*
 * Checks serveStatic from request to wire: a request, a root directory and the still
 * percent-encoded rest of the path go in, and the answer is judged by the bytes it would send. The
 * fixture builds a new temporary tree for each test, with a secret file beside the root and links
 * leading to it, and pins modification times so that dates can be compared as text. serve() drains
 * the answer into a string and parses that string back, so a body that disagrees with its
 * announced length fails whichever test asked for it. Tables hold the variants, and SCOPED_TRACE
 * names the row that failed.
 */
#include "platform/static_files.hpp"

#include "platform/entity_tags.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/parser.hpp>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

namespace strovik {
namespace {

namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace fs = std::filesystem;

using Request = http::request<http::string_body>;

// The range tests count on these positions: "PNG-" is at 0 to 3, the digits at 4 to 13 and the
// letters at 14 to 19. Changing the text or its length means changing the expected bodies and
// Content-Range values too.
constexpr std::string_view kIcon = "PNG-0123456789abcdef";  // 20 bytes
// Must keep the word SECRET, because the test for paths leaving the root searches the raw answer
// for it.
constexpr std::string_view kOutside = "TOP-SECRET-OUTSIDE-THE-ROOT";
constexpr std::int64_t kMtime = 1700000000;  // Tue, 14 Nov 2023 22:13:20 GMT
constexpr std::string_view kMtimeText = "Tue, 14 Nov 2023 22:13:20 GMT";

// The raw text is kept beside the parsed response because some checks need the bytes themselves:
// that a HEAD answer stops at the blank line, or that a piece of content appears nowhere, headers
// included.
struct Answer {
    std::string raw;
    http::response<http::string_body> res;
};

// Everything the generator would put on the wire, and that text parsed back.
Answer serve(const Request& req, const std::string& root, std::string_view remainder,
             const StaticOptions& options = {}) {
    http::message_generator gen = serveStatic(req, root, remainder, options);
    Answer a;
    beast::error_code ec;
    // The generator hands out its output in pieces: prepare() lends the buffers and consume()
    // releases them. The bytes have to be copied before consume(), since the buffers are not valid
    // afterwards.
    while (!gen.is_done()) {
        auto buffers = gen.prepare(ec);
        if (ec) {
            ADD_FAILURE() << "serialize: " << ec.message();
            return a;
        }
        std::size_t n = 0;
        for (const auto& b : buffers) {
            a.raw.append(static_cast<const char*>(b.data()), b.size());
            n += b.size();
        }
        // Exactly the number of bytes copied is consumed. Fewer would make the next prepare()
        // return some of them again, and zero would keep the loop from ending.
        gen.consume(n);
    }
    http::response_parser<http::string_body> parser;
    // Without eager mode a single put() stops after the header, and the body would be left unread.
    parser.eager(true);
    // A HEAD answer may announce a length but carries no body. Unless told to skip it, the parser
    // would wait for those bytes and is_done() would stay false.
    if (req.method() == http::verb::head) parser.skip(true);
    const std::size_t used = parser.put(boost::asio::buffer(a.raw), ec);
    EXPECT_FALSE(ec) << ec.message();
    EXPECT_TRUE(parser.is_done());
    // Nothing beyond the announced length: the next answer would start here.
    EXPECT_EQ(used, a.raw.size());
    a.res = parser.release();
    return a;
}

// The default target is enough for tests where only the remainder given to serve() picks the file.
// The redirect test passes a real target, because the query string has to come from there. Version
// 11 means HTTP/1.1.
Request get(std::string_view target = "/iconcache/", http::verb method = http::verb::get, unsigned version = 11) {
    Request req{method, target, version};
    return req;
}

// The stream is a temporary, so it is flushed and closed at the end of its statement, before the
// time is set. With a named stream still open, a later flush would move the modification time to
// now and break the date comparisons.
void writeFile(const fs::path& p, std::string_view content, std::int64_t mtime = kMtime) {
    std::ofstream(p, std::ios::binary) << content;
    const struct timespec times[2] = {{mtime, 0}, {mtime, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
}

// The root is one level below the temporary directory, so that there is a place outside it,
// holding secret.txt, which paths and links can try to reach.
class StaticFilesTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string tmpl = (fs::temp_directory_path() / "strovik-static-XXXXXX").string();
        // mkdtemp replaces the X characters in place, so it needs a writable string, and base_ can
        // only be taken from it after the call.
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        base_ = tmpl;
        rootPath_ = base_ / "root";
        root_ = rootPath_.string();
        fs::create_directories(rootPath_ / "sub");
        // A directory name with a real line break in it. The redirect test asks for it to see that
        // the Location header carries it encoded.
        fs::create_directories(rootPath_ / "x\r\ny");
        writeFile(base_ / "secret.txt", kOutside);
        writeFile(rootPath_ / "icon.png", kIcon);
        writeFile(rootPath_ / "UPPER.PNG", kIcon);
        writeFile(rootPath_ / "data.bin", "\x01\x02");
        writeFile(rootPath_ / "noext", "n");
        // This name holds characters that matter in HTML and in a URL, so the listing has to
        // escape it in two different ways.
        writeFile(rootPath_ / "weird <&>\"' name.png", "w");
        writeFile(rootPath_ / "sub" / "inner.png", "inner");
        // Relative link targets count from the directory holding the link: "../secret.txt" in the
        // root and "../../secret.txt" in sub both end at the secret file. linkdir leads to the
        // whole outer directory, abs_link uses a full path, and link_in stays inside the root.
        fs::create_symlink("../secret.txt", rootPath_ / "link_out");
        fs::create_symlink("..", rootPath_ / "linkdir");
        fs::create_symlink("../../secret.txt", rootPath_ / "sub" / "up");
        fs::create_symlink(base_ / "secret.txt", rootPath_ / "abs_link");
        fs::create_symlink("icon.png", rootPath_ / "link_in");
        // Something that exists but is not a regular file. A plain blocking open of a FIFO for
        // reading waits for a writer, so a server that opened it that way would hang the test
        // instead of answering 404.
        ASSERT_EQ(::mkfifo((rootPath_ / "fifo").c_str(), 0644), 0);
        // The root's own time is set last, because creating entries in a directory changes it. The
        // listing test compares that time with kMtimeText.
        const struct timespec times[2] = {{kMtime, 0}, {kMtime, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, root_.c_str(), times, 0), 0);
    }
    void TearDown() override {
        // The overload with an error code keeps a failed cleanup from throwing. Links are removed
        // as links, so deleting linkdir does not walk into its target.
        std::error_code ec;
        fs::remove_all(base_, ec);
    }

    fs::path base_, rootPath_;
    std::string root_;
};

TEST_F(StaticFilesTest, FileWithTypeDateLengthAndRangesAdvertised) {
    const auto a = serve(get("/iconcache/icon.png"), root_, "icon.png");
    EXPECT_EQ(a.res.result(), http::status::ok);
    EXPECT_EQ(a.res.body(), kIcon);
    EXPECT_EQ(a.res[http::field::content_type], "image/png");
    EXPECT_EQ(a.res[http::field::content_length], std::to_string(kIcon.size()));
    EXPECT_EQ(a.res[http::field::last_modified], kMtimeText);
    EXPECT_EQ(a.res[http::field::accept_ranges], "bytes");
    EXPECT_EQ(a.res["X-Content-Type-Options"], "nosniff");
    EXPECT_EQ(a.res.version(), 11u);
    EXPECT_TRUE(a.res.keep_alive());
}

// The extension is matched without regard to case, and an unknown or absent one falls back to
// application/octet-stream. The last row decodes to the file whose name holds spaces, angle
// brackets, an ampersand and quotes, so the type comes from a name that was found only after
// decoding.
TEST_F(StaticFilesTest, ContentTypeFollowsTheExtension) {
    const struct {
        const char* remainder;
        const char* type;
    } cases[] = {
        {"icon.png", "image/png"},
        {"UPPER.PNG", "image/png"},
        {"sub/inner.png", "image/png"},
        {"data.bin", "application/octet-stream"},
        {"noext", "application/octet-stream"},
        {"weird%20%3C%26%3E%22%27%20name.png", "image/png"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.remainder);
        const auto a = serve(get(), root_, c.remainder);
        EXPECT_EQ(a.res.result(), http::status::ok);
        EXPECT_EQ(a.res[http::field::content_type], c.type);
    }
}

TEST_F(StaticFilesTest, ConditionalRequests) {
    // Dates compare in whole seconds against 22:13:20. If-Modified-Since at :20 or later gives
    // 304, while :19 gives the file. If-Unmodified-Since turns this round: :19 fails with 412 and
    // :20 passes. A date that cannot be read is ignored, and the older RFC 850 and asctime forms
    // count like the usual one.
    const struct {
        const char* name;
        http::field field;
        std::string value;
        http::status want;
    } cases[] = {
        {"same time", http::field::if_modified_since, std::string(kMtimeText), http::status::not_modified},
        {"later", http::field::if_modified_since, "Wed, 15 Nov 2023 00:00:00 GMT", http::status::not_modified},
        {"one second earlier", http::field::if_modified_since, "Tue, 14 Nov 2023 22:13:19 GMT", http::status::ok},
        {"RFC 850 form", http::field::if_modified_since, "Tuesday, 14-Nov-23 22:13:20 GMT", http::status::not_modified},
        {"asctime form", http::field::if_modified_since, "Tue Nov 14 22:13:20 2023", http::status::not_modified},
        {"unreadable date", http::field::if_modified_since, "yesterday", http::status::ok},
        {"unmodified since earlier", http::field::if_unmodified_since, "Tue, 14 Nov 2023 22:13:19 GMT",
         http::status::precondition_failed},
        {"unmodified since same", http::field::if_unmodified_since, std::string(kMtimeText), http::status::ok},
        {"none-match star", http::field::if_none_match, "*", http::status::not_modified},
        {"none-match tag", http::field::if_none_match, "\"abc\"", http::status::ok},
        {"match tag", http::field::if_match, "\"abc\"", http::status::precondition_failed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto req = get();
        req.set(c.field, c.value);
        const auto a = serve(req, root_, "icon.png");
        EXPECT_EQ(a.res.result(), c.want);
        // A 304 describes the copy the client already holds, so it carries no body, type or
        // length, but it repeats the date.
        if (c.want == http::status::not_modified) {
            EXPECT_EQ(a.res.body(), "");
            EXPECT_EQ(a.res.count(http::field::content_type), 0u);
            EXPECT_EQ(a.res.count(http::field::content_length), 0u);
            EXPECT_EQ(a.res[http::field::last_modified], kMtimeText);
        }
    }
}

TEST_F(StaticFilesTest, TagConditionsUseTheFilesOwnTag) {
    struct stat st {};
    ASSERT_EQ(::stat((rootPath_ / "icon.png").c_str(), &st), 0);
    // The expected tag is computed from the file's own stat data with the same function that the
    // server side offers, so the test does not depend on how a tag is spelled.
    const std::string tag = fileEntityTag(st);
    EXPECT_EQ(serve(get(), root_, "icon.png").res[http::field::etag], tag);

    // If-Match compares strongly, so the W/ form of the right tag fails. A tag condition also
    // outranks the date condition beside it: a matching If-Match passes despite an
    // If-Unmodified-Since one second too early, and a failing If-None-Match sends the file
    // although the date alone would give 304.
    const struct {
        const char* name;
        std::vector<std::pair<http::field, std::string>> fields;
        http::status want;
    } cases[] = {
        {"match own", {{http::field::if_match, tag}}, http::status::ok},
        {"match weak form", {{http::field::if_match, "W/" + tag}}, http::status::precondition_failed},
        {"match over an old unmodified-since",
         {{http::field::if_match, tag}, {http::field::if_unmodified_since, "Tue, 14 Nov 2023 22:13:19 GMT"}},
         http::status::ok},
        {"none-match over a later modified-since",
         {{http::field::if_none_match, "\"x\""}, {http::field::if_modified_since, "Wed, 15 Nov 2023 00:00:00 GMT"}},
         http::status::ok},
        // Two lines of one field make one list.
        {"none-match in a second line", {{http::field::if_none_match, "\"x\""}, {http::field::if_none_match, tag}},
         http::status::not_modified},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto req = get();
        // insert() adds a further line where set() would replace the earlier one. The last row
        // needs both If-None-Match lines to arrive, since only the second holds the matching tag.
        for (const auto& [f, v] : c.fields) req.insert(f, v);
        const auto a = serve(req, root_, "icon.png");
        EXPECT_EQ(a.res.result(), c.want);
        if (c.want != http::status::precondition_failed) {
            EXPECT_EQ(a.res[http::field::etag], tag);
        }
    }
}

TEST_F(StaticFilesTest, OptionsSetFileCachingAndTurnListingsOff) {
    const StaticOptions options{.fileCacheControl = "public, max-age=60", .listDirectories = false};
    const auto file = serve(get(), root_, "icon.png", options);
    EXPECT_EQ(file.res.result(), http::status::ok);
    EXPECT_EQ(file.res[http::field::cache_control], "public, max-age=60");
    // With listings off, a directory answers like a missing file in each spelling. Even "sub" gets
    // 404 and not the redirect to "sub/", which would reveal that the directory exists. The
    // caching header belongs to files and must not appear on these errors.
    for (const char* remainder : {"", "sub/", "sub"}) {
        SCOPED_TRACE(remainder);
        const auto a = serve(get(), root_, remainder, options);
        EXPECT_EQ(a.res.result(), http::status::not_found);
        EXPECT_EQ(a.res.body(), "404 page not found\n");
        EXPECT_EQ(a.res.count(http::field::cache_control), 0u);
    }
}

TEST_F(StaticFilesTest, ByteRanges) {
    // Both ends of a range are inclusive, and an end past the file is cut to 19, so 18-1000 yields
    // two bytes. "-2" means the last two, and "-1000" is the whole file but still a 206. Several
    // ranges, a reversed one or another unit are ignored and give a plain 200. When nothing asked
    // for lies inside the 20 bytes the answer is 416, also for a number too large for 64 bits.
    const struct {
        std::string range;
        http::status want;
        std::string body;
        std::string contentRange;
    } cases[] = {
        {"bytes=0-3", http::status::partial_content, "PNG-", "bytes 0-3/20"},
        {"bytes=16-", http::status::partial_content, "cdef", "bytes 16-19/20"},
        {"bytes=-2", http::status::partial_content, "ef", "bytes 18-19/20"},
        {"bytes=18-1000", http::status::partial_content, "ef", "bytes 18-19/20"},
        {"bytes=-1000", http::status::partial_content, std::string(kIcon), "bytes 0-19/20"},
        {"bytes= 4 - 5 ", http::status::partial_content, "01", "bytes 4-5/20"},
        {"bytes=0-1,4-5", http::status::ok, std::string(kIcon), ""},
        {"bytes=5-4", http::status::ok, std::string(kIcon), ""},
        {"bytes=abc", http::status::ok, std::string(kIcon), ""},
        {"items=0-1", http::status::ok, std::string(kIcon), ""},
        {"bytes=99999999999999999999999-", http::status::range_not_satisfiable, "", "bytes */20"},
        {"bytes=20-", http::status::range_not_satisfiable, "", "bytes */20"},
        {"bytes=-0", http::status::range_not_satisfiable, "", "bytes */20"},
        {"bytes=30-40,50-", http::status::range_not_satisfiable, "", "bytes */20"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.range);
        auto req = get();
        req.set(http::field::range, c.range);
        const auto a = serve(req, root_, "icon.png");
        EXPECT_EQ(a.res.result(), c.want);
        // Looking up an absent field gives an empty string, so the rows with an empty contentRange
        // check that a full answer does not carry the header.
        EXPECT_EQ(a.res[http::field::content_range], c.contentRange);
        if (c.want != http::status::range_not_satisfiable) {
            EXPECT_EQ(a.res.body(), c.body);
            EXPECT_EQ(a.res[http::field::content_type], "image/png");
        }
        EXPECT_EQ(a.res["X-Content-Type-Options"], "nosniff");
    }
}

TEST_F(StaticFilesTest, IfRangeKeepsTheRangeOnlyForTheSameFile) {
    // The date has to be equal, not merely recent enough: 22:13:21 is later than the file and
    // would satisfy If-Modified-Since, yet it drops the range and sends everything. A tag that is
    // not the file's does the same.
    const struct {
        const char* ifRange;
        http::status want;
    } cases[] = {
        {"Tue, 14 Nov 2023 22:13:20 GMT", http::status::partial_content},
        {"Tue, 14 Nov 2023 22:13:21 GMT", http::status::ok},
        {"\"some-tag\"", http::status::ok},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ifRange);
        auto req = get();
        req.set(http::field::range, "bytes=0-3");
        req.set(http::field::if_range, c.ifRange);
        EXPECT_EQ(serve(req, root_, "icon.png").res.result(), c.want);
    }
}

TEST_F(StaticFilesTest, HeadSendsTheHeadersWithoutTheBody) {
    // The announced length is the one GET would have: 20 for the file, 4 for bytes 2 to 5, and 19
    // for "404 page not found" with its line end.
    const struct {
        const char* remainder;
        const char* range;
        http::status want;
        std::size_t length;
    } cases[] = {
        {"icon.png", nullptr, http::status::ok, kIcon.size()},
        {"icon.png", "bytes=2-5", http::status::partial_content, 4},
        {"missing.png", nullptr, http::status::not_found, 19},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.remainder);
        auto req = get("/iconcache/x", http::verb::head);
        if (c.range) req.set(http::field::range, c.range);
        const auto a = serve(req, root_, c.remainder);
        EXPECT_EQ(a.res.result(), c.want);
        EXPECT_EQ(a.res[http::field::content_length], std::to_string(c.length));
        EXPECT_EQ(a.res["X-Content-Type-Options"], "nosniff");
        // Ending at the blank line proves that no body byte follows the headers.
        EXPECT_TRUE(a.raw.ends_with("\r\n\r\n")) << a.raw;
    }
}

TEST_F(StaticFilesTest, OtherMethodsAreRefused) {
    for (auto verb : {http::verb::post, http::verb::put, http::verb::delete_, http::verb::options}) {
        SCOPED_TRACE(http::to_string(verb));
        const auto a = serve(get("/iconcache/icon.png", verb), root_, "icon.png");
        EXPECT_EQ(a.res.result(), http::status::method_not_allowed);
        EXPECT_EQ(a.res[http::field::allow], "GET, HEAD");
        EXPECT_EQ(a.raw.find(kIcon), std::string::npos);
    }
}

// A name is escaped twice over, percent-encoded inside href and as HTML entities in the visible
// text. Directories get a trailing slash in both places, so that relative links inside them
// resolve correctly.
TEST_F(StaticFilesTest, DirectoryListingEscapesNamesAndLinks) {
    const auto a = serve(get(), root_, "");
    ASSERT_EQ(a.res.result(), http::status::ok);
    EXPECT_EQ(a.res[http::field::content_type], "text/html; charset=utf-8");
    EXPECT_EQ(a.res["X-Content-Type-Options"], "nosniff");
    EXPECT_EQ(a.res[http::field::last_modified], kMtimeText);
    const std::string& body = a.res.body();
    EXPECT_NE(body.find("<a href=\"weird%20%3C%26%3E%22%27%20name.png\">weird &lt;&amp;&gt;&#34;&#39; name.png</a>\n"),
              std::string::npos)
        << body;
    EXPECT_EQ(body.find("<&>"), std::string::npos);
    EXPECT_NE(body.find("<a href=\"sub/\">sub/</a>\n"), std::string::npos) << body;
    EXPECT_NE(body.find("<a href=\"icon.png\">icon.png</a>\n"), std::string::npos) << body;
    // Sorted by name.
    EXPECT_LT(body.find("UPPER.PNG"), body.find("data.bin"));
    // Order is by byte value, which puts "U" (0x55) before "d" (0x64). A missing name would also
    // be caught, since find() then returns the largest possible position and one of the two
    // comparisons fails.
    EXPECT_LT(body.find("data.bin"), body.find("icon.png"));

    auto sub = serve(get(), root_, "sub/");
    ASSERT_EQ(sub.res.result(), http::status::ok);
    EXPECT_NE(sub.res.body().find("<a href=\"inner.png\">inner.png</a>"), std::string::npos);

    // Listings honour dates too, using the modification time of the directory.
    auto req = get();
    req.set(http::field::if_modified_since, kMtimeText);
    EXPECT_EQ(serve(req, root_, "").res.result(), http::status::not_modified);
}

TEST_F(StaticFilesTest, TrailingSlashIsRedirectedToTheRightForm) {
    // The locations are relative to the request target. From /iconcache/sub, "sub/" leads to
    // /iconcache/sub/; from /iconcache/icon.png/, "../icon.png" leads back to /iconcache/icon.png.
    // A query string is carried over.
    const struct {
        const char* target;
        const char* remainder;
        const char* location;
    } cases[] = {
        {"/iconcache/sub", "sub", "sub/"},
        {"/iconcache/sub?x=1", "sub", "sub/?x=1"},
        {"/iconcache/icon.png/", "icon.png/", "../icon.png"},
        // A name is never echoed raw into a header.
        {"/iconcache/x%0D%0Ay", "x%0D%0Ay", "x%0D%0Ay/"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        const auto a = serve(get(c.target), root_, c.remainder);
        EXPECT_EQ(a.res.result(), http::status::moved_permanently);
        EXPECT_EQ(a.res[http::field::location], c.location);
    }
}

TEST_F(StaticFilesTest, MissingFileIsThePlainNotFound) {
    // Besides names that do not exist, this covers a file used as a directory (icon.png/x) and the
    // FIFO, which exists but is not served.
    for (const char* remainder : {"missing.png", "sub/missing.png", "icon.png/x", "fifo", "missing/"}) {
        SCOPED_TRACE(remainder);
        const auto a = serve(get(), root_, remainder);
        EXPECT_EQ(a.res.result(), http::status::not_found);
        EXPECT_EQ(a.res.body(), "404 page not found\n");
        EXPECT_EQ(a.res[http::field::content_type], "text/plain; charset=utf-8");
        EXPECT_EQ(a.res["X-Content-Type-Options"], "nosniff");
    }
    // A root that does not exist yet (no icon stored so far).
    EXPECT_EQ(serve(get(), (base_ / "nothing").string(), "icon.png").res.result(), http::status::not_found);
    EXPECT_EQ(serve(get(), (base_ / "nothing").string(), "").res.result(), http::status::not_found);
}

TEST_F(StaticFilesTest, NothingOutsideTheRootIsEverServed) {
    // Escapes are decoded once, so %252e becomes the literal text %2e and names no parent
    // directory. A backslash is an ordinary character in a name, and %00 must not cut
    // "icon.png%00" down to an existing file. Incomplete or non-hex escapes give 400, everything
    // else 404.
    const struct {
        const char* remainder;
        http::status want;
    } cases[] = {
        {"../secret.txt", http::status::not_found},
        {"../../secret.txt", http::status::not_found},
        {"%2e%2e/secret.txt", http::status::not_found},
        {"%2e%2e%2fsecret.txt", http::status::not_found},
        {"%2E%2E%2Fsecret.txt", http::status::not_found},
        {"..%2fsecret.txt", http::status::not_found},
        {"%252e%252e%252fsecret.txt", http::status::not_found},
        {"%252e%252e/secret.txt", http::status::not_found},
        {"..\\secret.txt", http::status::not_found},
        {"..%5csecret.txt", http::status::not_found},
        {"..%5c..%5csecret.txt", http::status::not_found},
        {"sub/../../secret.txt", http::status::not_found},
        {"sub/%2e%2e/%2e%2e/secret.txt", http::status::not_found},
        {"....//secret.txt", http::status::not_found},
        {"%2fsecret.txt", http::status::not_found},
        {"icon.png%00", http::status::not_found},
        {"%00../secret.txt", http::status::not_found},
        {"%00", http::status::not_found},
        {"link_out", http::status::not_found},
        {"abs_link", http::status::not_found},
        {"linkdir/secret.txt", http::status::not_found},
        {"linkdir/", http::status::not_found},
        {"sub/up", http::status::not_found},
        {"%", http::status::bad_request},
        {"%2", http::status::bad_request},
        {"%zz", http::status::bad_request},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.remainder);
        for (auto verb : {http::verb::get, http::verb::head}) {
            auto req = get("/iconcache/x", verb);
            // An open range from byte 0 also sends these requests towards the partial-content
            // path, and it would still include the word searched for if the outside file were
            // served.
            req.set(http::field::range, "bytes=0-");
            const auto a = serve(req, root_, c.remainder);
            EXPECT_EQ(a.res.result(), c.want);
            EXPECT_EQ(a.raw.find("SECRET"), std::string::npos) << a.raw;
        }
    }
}

TEST_F(StaticFilesTest, DotDotIsClampedAtTheRoot) {
    // The steps up stop at the root, then "root/.." cancels out and icon.png remains. There is no
    // directory named root inside the root, so a 200 also shows that the path is cleaned as text
    // before anything is opened.
    const auto a = serve(get(), root_, "../../root/../icon.png");
    EXPECT_EQ(a.res.result(), http::status::ok);
    EXPECT_EQ(a.res.body(), kIcon);
}

TEST_F(StaticFilesTest, SymbolicLinksBelowTheRootAreNotFollowed) {
    // Only the store writes here, and it writes regular files: a link is
    // never needed, so none is trusted, even one that stays inside.
    EXPECT_EQ(serve(get(), root_, "link_in").res.result(), http::status::not_found);
}

TEST_F(StaticFilesTest, VersionAndKeepAliveFollowTheRequest) {
    // HTTP/1.1 stays open unless told "close", and HTTP/1.0 closes unless told "keep-alive". The
    // inner loop repeats this for a file, an error and a listing, so that the different kinds of
    // answer agree.
    const struct {
        unsigned version;
        const char* connection;
        bool keepAlive;
    } cases[] = {
        {11, nullptr, true},
        {11, "close", false},
        {10, nullptr, false},
        {10, "keep-alive", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.version << " " << (c.connection ? c.connection : "-"));
        for (const char* remainder : {"icon.png", "missing.png", ""}) {
            SCOPED_TRACE(remainder);
            auto req = get("/iconcache/x", http::verb::get, c.version);
            if (c.connection) req.set(http::field::connection, c.connection);
            const auto a = serve(req, root_, remainder);
            EXPECT_EQ(a.res.version(), c.version);
            EXPECT_EQ(a.res.keep_alive(), c.keepAlive);
        }
    }
}

}  // namespace
}  // namespace strovik
