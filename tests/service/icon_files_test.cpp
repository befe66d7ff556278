// The icon file route through real sockets: caching headers, entity-tag
// conditions, ranges, and the directory listing setting.
#include "service_fixture.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace strovik::test {
namespace {

// The max-age is 365 days in seconds, 365 * 86400. The tests compare the whole header value, so
// the order and spacing of the directives count as well.
constexpr std::string_view kImmutable = "public, max-age=31536000, immutable";
// The hex escape ends at the P, which is no hex digit, so the length is 1 + 3 + 1 + 10 bytes. The
// range test spells out that 15 in Content-Range and must change along with this text.
constexpr std::string_view kIcon = "\x89PNG-0123456789";  // 15 bytes

Config config(bool listing) {
    Config c;
    c.dnsServer = "127.0.0.1";
    c.dnsPort = "1";
    c.iconDirListing = listing;
    return c;
}

class IconFilesTest : public ::testing::Test {
protected:
    // svc_ is built before this body runs, so the icon path can be read from its app's config. The
    // stream is a temporary that closes at the end of its statement, which puts the bytes on disk
    // before a test asks for them.
    explicit IconFilesTest(bool listing = true) : svc_(config(listing)) {
        const std::filesystem::path icons(svc_.app().cfg.iconFsPath);
        std::filesystem::create_directories(icons / "sub");
        std::ofstream(icons / "0123456789abcdef0123456789abcdef_1.png", std::ios::binary) << kIcon;
    }

    // Each extra header must bring its own CRLF, because the blank line that ends the request is
    // appended directly after them.
    ParsedResponse get(const std::string& target, const std::string& extraHeaders = "") {
        return parseResponse(rawExchange(
            svc_.port(), "GET " + target + " HTTP/1.1\r\nHost: t\r\nConnection: close\r\n" + extraHeaders + "\r\n"));
    }
    ParsedResponse getIcon(const std::string& extraHeaders = "") {
        return get("/iconcache/0123456789abcdef0123456789abcdef_1.png", extraHeaders);
    }

    ServiceFixture svc_;
};

// TEST_F needs a fixture it can construct without arguments, so the listing setting is fixed by
// this subclass.
class IconFilesWithoutListingTest : public IconFilesTest {
protected:
    IconFilesWithoutListingTest() : IconFilesTest(false) {}
};

TEST_F(IconFilesTest, FileCarriesTagAndImmutableCaching) {
    const auto a = getIcon();
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body, kIcon);
    EXPECT_EQ(a.header("Cache-Control"), kImmutable);
    const std::string tag = a.header("ETag");
    // Two quotes and at least one character between them; stopping here also keeps front() and
    // back() off an empty string.
    ASSERT_GE(tag.size(), 3u);
    EXPECT_EQ(tag.front(), '"');
    EXPECT_EQ(tag.back(), '"');
    // The same file keeps its tag.
    EXPECT_EQ(getIcon().header("ETag"), tag);
}

TEST_F(IconFilesTest, IfNoneMatchAnswersNotModifiedOnlyForTheFilesTag) {
    const std::string tag = getIcon().header("ETag");
    // If-None-Match uses the weak comparison, so a W/ prefix still matches. The last value carries
    // a second header line: its date in 2100 would give 304 by itself, but the tag condition takes
    // precedence and does not match, so the answer is 200.
    const struct {
        const char* name;
        std::string value;
        int want;
    } cases[] = {
        {"its tag", tag, 304},
        {"in a list", "\"other\", " + tag + " ,\"more\"", 304},
        {"star", "*", 304},
        {"weak form", "W/" + tag, 304},
        {"another tag", "\"other\"", 200},
        {"unquoted", tag.substr(1, tag.size() - 2), 200},
        {"over a matching date", "\"other\"\r\nIf-Modified-Since: Fri, 01 Jan 2100 00:00:00 GMT", 200},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto a = getIcon("If-None-Match: " + c.value + "\r\n");
        EXPECT_EQ(a.status, c.want);
        EXPECT_EQ(a.header("ETag"), tag);
        EXPECT_EQ(a.header("Cache-Control"), kImmutable);
        EXPECT_EQ(a.body, c.want == 304 ? "" : std::string(kIcon));
        if (c.want == 304) {
            EXPECT_EQ(a.header("Content-Type"), "");
        }
    }
}

TEST_F(IconFilesTest, RangesKeepTheHeadersAndFollowIfRangeTags) {
    const std::string tag = getIcon().header("ETag");
    // If-Range needs a strong match, unlike If-None-Match: the weak form of the right tag gives
    // the whole file. An empty ifRange sends no such header, and the range then applies
    // unconditionally.
    const struct {
        std::string ifRange;
        int want;
    } cases[] = {{"", 206}, {tag, 206}, {"W/" + tag, 200}, {"\"other\"", 200}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ifRange);
        // Both ends of a byte range are inclusive, so 0-3 asks for 4 bytes.
        const auto a = getIcon("Range: bytes=0-3\r\n" + (c.ifRange.empty() ? "" : "If-Range: " + c.ifRange + "\r\n"));
        EXPECT_EQ(a.status, c.want);
        EXPECT_EQ(a.body, c.want == 206 ? std::string(kIcon.substr(0, 4)) : std::string(kIcon));
        EXPECT_EQ(a.header("Content-Range"), c.want == 206 ? "bytes 0-3/15" : "");
        EXPECT_EQ(a.header("ETag"), tag);
        EXPECT_EQ(a.header("Cache-Control"), kImmutable);
    }
}

TEST_F(IconFilesTest, ListingIsOnByDefaultAndNotCachedForGood) {
    for (const char* target : {"/iconcache/", "/iconcache/sub/"}) {
        SCOPED_TRACE(target);
        const auto a = get(target);
        EXPECT_EQ(a.status, 200);
        EXPECT_EQ(a.header("Content-Type"), "text/html; charset=utf-8");
        EXPECT_EQ(a.header("Cache-Control"), "");
        EXPECT_EQ(a.header("ETag"), "");
    }
    EXPECT_NE(get("/iconcache/").body.find("0123456789abcdef0123456789abcdef_1.png"), std::string::npos);
    const auto redirect = get("/iconcache/sub");
    EXPECT_EQ(redirect.status, 301);
    EXPECT_EQ(redirect.header("Cache-Control"), "");
}

// The path without a trailing slash must give 404 here, not the 301 it gets with listing on, or
// the redirect would reveal that the directory exists.
TEST_F(IconFilesWithoutListingTest, DirectoriesAreNotFoundLikeMissingFiles) {
    const auto missing = get("/iconcache/missing.png");
    ASSERT_EQ(missing.status, 404);
    for (const char* target : {"/iconcache/", "/iconcache/sub/", "/iconcache/sub"}) {
        SCOPED_TRACE(target);
        const auto a = get(target);
        EXPECT_EQ(a.status, 404);
        EXPECT_EQ(a.body, "404 page not found\n");
        EXPECT_EQ(a.body, missing.body);
        EXPECT_EQ(a.header("Content-Type"), missing.header("Content-Type"));
    }
    EXPECT_EQ(getIcon().status, 200);
}

}  // namespace
}  // namespace strovik::test
