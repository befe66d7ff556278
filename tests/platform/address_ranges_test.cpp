/*
 * Checks which addresses a comma-separated range list admits, and which lists are refused. The
 * membership test parses each list through a helper, then probes it with addresses that must be
 * inside and others that must be outside, often the nearest neighbours of a block's edge. The
 * refusal test calls the parser directly, because there the error is the expected result. In both,
 * a table row is one independent list and no state passes from row to row.
 */
#include "platform/address_ranges.hpp"

#include <boost/asio/ip/address.hpp>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace strovik {
namespace {

// make_address throws on text it cannot read, so a typo in a table fails the test instead of
// passing for an address outside the list.
boost::asio::ip::address addr(const char* s) { return boost::asio::ip::make_address(s); }

// A refused list is recorded as a failure but does not end the test: the row goes on with an empty
// set, and later rows still run. The error text is streamed only when the expectation fails, so
// error() is not asked of a good result.
AddressRanges ranges(std::string_view list) {
    auto r = AddressRanges::parse(list);
    EXPECT_TRUE(r) << list << ": " << r.error().text();
    return r ? *r : AddressRanges{};
}

TEST(AddressRanges, Membership) {
    struct Case {
        const char* name;
        const char* list;
        std::vector<const char*> in;
        std::vector<const char*> out;
    } cases[] = {
        {"empty list holds nothing", "", {}, {"127.0.0.1", "::1", "0.0.0.0"}},
        {"IPv4 block edges", "10.1.0.0/16", {"10.1.0.0", "10.1.255.255"}, {"10.0.255.255", "10.2.0.0"}},
        {"bits past the prefix are ignored", "192.168.7.9/16", {"192.168.0.1", "192.168.255.1"}, {"192.169.0.1"}},
        {"bare IPv4 address is one address", "203.0.113.5", {"203.0.113.5"}, {"203.0.113.4", "203.0.113.6"}},
        {"prefix 0 holds every IPv4 address only", "0.0.0.0/0", {"1.2.3.4", "255.255.255.255"}, {"2001:db8::1"}},
        {"odd IPv4 prefix", "100.64.0.0/10", {"100.64.0.1", "100.127.255.255"}, {"100.128.0.0", "100.63.255.255"}},
        {"IPv6 block with a partial byte", "fe80::/10", {"fe80::1", "febf:ffff::1"}, {"fec0::1", "fe7f::1"}},
        {"bare IPv6 address is one address", "2001:db8::1", {"2001:db8::1"}, {"2001:db8::2"}},
        {"IPv6 /128 and /0", "::/0", {"::", "2001:db8::1", "ffff::"}, {"10.0.0.1"}},
        {"several entries with blanks", " 10.0.0.0/8 ,2001:db8::/32, 198.51.100.7 ",
         {"10.9.9.9", "2001:db8:ffff::1", "198.51.100.7"}, {"11.0.0.0", "2001:db9::1", "198.51.100.8"}},
        {"stray commas name nothing", ",10.0.0.0/8,,", {"10.0.0.1"}, {"11.0.0.1"}},
        {"IPv4 ranges also hold the mapped and NAT64 forms", "10.0.0.0/8",
         {"::ffff:10.2.3.4", "64:ff9b::10.2.3.4", "64:ff9b::a02:304"},
         {"::ffff:11.2.3.4", "64:ff9b::11.2.3.4", "64:ff9b:1::10.2.3.4", "::10.2.3.4"}},
        {"a mapped entry also holds the plain IPv4 form", "::ffff:192.0.2.0/120", {"192.0.2.9", "::ffff:192.0.2.9"},
         {"192.0.3.9"}},
        {"private", "private",
         {"0.1.2.3", "10.0.0.1", "100.64.0.1", "100.127.0.1", "127.0.0.1", "127.255.255.254", "169.254.169.254",
          "172.16.0.1", "172.31.255.255", "192.0.0.8", "192.168.1.1", "198.18.0.1", "198.19.255.255", "224.0.0.1",
          "239.255.255.250", "240.0.0.1", "255.255.255.255", "::", "::1", "fc00::1", "fd12:3456::1", "fe80::1",
          "ff02::1", "::ffff:127.0.0.1", "::ffff:169.254.169.254", "64:ff9b::10.0.0.1", "64:ff9b::7f00:1"},
         {"1.1.1.1", "8.8.8.8", "100.128.0.1", "172.32.0.1", "192.0.1.1", "192.0.2.1", "198.20.0.1",
          "203.0.113.5", "2001:db8::1", "2606:4700::1111", "::2", "fec0::1", "::ffff:8.8.8.8",
          "64:ff9b::8.8.8.8"}},
        {"private plus more", "private, 203.0.113.0/24", {"127.0.0.1", "203.0.113.200"}, {"8.8.8.8"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AddressRanges r = ranges(c.list);
        for (const char* a : c.in) EXPECT_TRUE(r.contains(addr(a))) << a;
        for (const char* a : c.out) EXPECT_FALSE(r.contains(addr(a))) << a;
    }
}

// One bad entry refuses the whole list, even after a good one, and the error text is that entry
// without its outer blanks.
TEST(AddressRanges, UnreadableEntriesAreNamed) {
    struct Case {
        const char* list;
        const char* entry;
    } cases[] = {
        {"10.0.0.0/33", "10.0.0.0/33"},
        {"10.0.0.0/8, 2001:db8::/129", "2001:db8::/129"},
        {"10.0.0.0/", "10.0.0.0/"},
        {"10.0.0.0/-1", "10.0.0.0/-1"},
        {"10.0.0.0/+8", "10.0.0.0/+8"},
        {"10.0.0.0/8/8", "10.0.0.0/8/8"},
        {"10.0.0/8", "10.0.0/8"},
        {"010.0.0.0/8", "010.0.0.0/8"},
        {"example.org", "example.org"},
        {"fe80::1%eth0", "fe80::1%eth0"},
        {"Private", "Private"},
        {"private; 10.0.0.0/8", "private; 10.0.0.0/8"},
        {"/8", "/8"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.list);
        auto r = AddressRanges::parse(c.list);
        // ASSERT rather than EXPECT, since error() on the next line needs a failed result.
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().text(), c.entry);
    }
}

}  // namespace
}  // namespace strovik
