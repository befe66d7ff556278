/*
 * Checks the small parsers for network and text input: host and port splitting, IP literals,
 * 64-bit integers, and trimming, lower-casing and repair of UTF-8. They are strict, so a stray
 * blank or a missing bracket gives no value instead of a best guess. Where a matching writer
 * exists, its output is checked too.
 */
#include "platform/net.hpp"
#include "platform/text.hpp"

#include <gtest/gtest.h>

namespace strovik {
namespace {

// An IPv6 host needs brackets, as its own colons would hide where the port starts; joinHostPort
// puts them back. An empty host or port is still a valid split.
TEST(SplitHostPort, Cases) {
    struct Case {
        const char* in;
        bool ok;
        const char* host;
        const char* port;
    };
    const Case cases[] = {
        {"mc.example.org:25565", true, "mc.example.org", "25565"},
        {"[::1]:19132", true, "::1", "19132"},
        {"host:", true, "host", ""},
        {":25565", true, "", "25565"},
        {"[::1]", false, "", ""},
        {"::1", false, "", ""},
        {"2001:db8::1:25565", false, "", ""},
        {"[::1:25565", false, "", ""},
        {"a[b]:1", false, "", ""},
        {"[::1]x:1", false, "", ""},
        {"noport", false, "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        auto hp = splitHostPort(c.in);
        // Stops the test on a mismatch, because the fields of hp are read next.
        ASSERT_EQ(hp.has_value(), c.ok);
        if (c.ok) {
            EXPECT_EQ(hp->host, c.host);
            EXPECT_EQ(hp->port, c.port);
        }
    }
    EXPECT_EQ(joinHostPort("::1", 80), "[::1]:80");
    EXPECT_EQ(joinHostPort("1.2.3.4", "80"), "1.2.3.4:80");
}

TEST(ParseIP, StrictLiteralsAndCanonicalText) {
    struct Case {
        const char* in;
        const char* canonical;  // null: not a literal
    };
    const Case cases[] = {
        {"127.0.0.1", "127.0.0.1"},
        {"255.255.255.255", "255.255.255.255"},
        {"01.2.3.4", nullptr},
        {"1.2.3", nullptr},
        {"1.2.3.256", nullptr},
        {"1.2.3.4.", nullptr},
        {" 1.2.3.4", nullptr},
        {"::1", "::1"},
        {"2001:DB8:0:0:0:0:0:1", "2001:db8::1"},
        {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},
        {"::ffff:192.0.2.1", "192.0.2.1"},
        {"::1.2.3.4", "::102:304"},
        {"fe80::1%eth0", nullptr},
        {"mc.example.org", nullptr},
        {"", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        auto ip = parseIp(c.in);
        ASSERT_EQ(ip.has_value(), c.canonical != nullptr);
        if (ip) {
            EXPECT_EQ(ipText(*ip), c.canonical);
        }
    }
}

// The lowest value must be read although its positive counterpart does not fit in 64 bits; one
// below it is refused.
TEST(ParseInt64, Rules) {
    EXPECT_EQ(parseInt64("-9223372036854775808"), INT64_MIN);
    EXPECT_EQ(parseInt64("+7"), 7);
    EXPECT_FALSE(parseInt64("-9223372036854775809"));
    EXPECT_FALSE(parseInt64("+"));
    EXPECT_FALSE(parseInt64("1 "));
}

TEST(Text, TrimAndLower) {
    // The blanks here include U+00A0 and U+3000, not just ASCII ones.
    EXPECT_EQ(trimSpace("\xC2\xA0 a b\xE3\x80\x80\n"), "a b");
    EXPECT_EQ(toLowerUnicode("ÄÖÜ ABC"), "äöü abc");
    // C0 and AF are each replaced by their own U+FFFD. The literal is split because b would
    // otherwise be read as a hex digit of \xAF.
    EXPECT_EQ(toValidUtf8("a\xC0\xAF" "b"), "a\xEF\xBF\xBD\xEF\xBF\xBD" "b");
}

}  // namespace
}  // namespace strovik
