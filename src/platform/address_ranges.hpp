// A set of IP address ranges (CIDR blocks), read from an operator's list, and
// the question whether an address falls into one of them: what keeps the
// service from being pointed at addresses its operator rules out.
#pragma once

#include "platform/result.hpp"

#include <boost/asio/ip/address.hpp>

#include <array>
#include <cstdint>
#include <string_view>
#include <vector>

namespace strovik {

// The failure of a query whose target lies in a refused range.
inline constexpr std::string_view kTargetNotAllowed = "target address not allowed";

class AddressRanges {
public:
    // A comma-separated list of entries, blanks around them ignored: an
    // address with a prefix length ("10.0.0.0/8", "fc00::/7"), a bare
    // address (one address: /32 or /128), or the word "private" for the
    // ranges no public service needs to reach (loopback, private networks,
    // link-local, shared, multicast, reserved). Bits beyond the prefix
    // length are ignored. An empty list holds nothing. On failure the
    // error's text is the first entry that could not be read.
    static Result<AddressRanges> parse(std::string_view list);

    // True when `a` lies in one of the ranges. An IPv6 address that carries
    // an IPv4 address (IPv4-mapped ::ffff:0:0/96, NAT64 64:ff9b::/96) is
    // also checked as that IPv4 address.
    bool contains(const boost::asio::ip::address& a) const noexcept;

    bool empty() const noexcept { return v4_.empty() && v6_.empty(); }

private:
    struct V4Block {
        std::uint32_t net;
        std::uint32_t mask;
    };
    struct V6Block {
        std::array<std::uint8_t, 16> net;
        unsigned prefix;
    };

    void addV4(std::uint32_t net, unsigned prefix);
    void addV6(const std::array<std::uint8_t, 16>& net, unsigned prefix);
    void addPrivate();
    bool containsV4(std::uint32_t a) const noexcept;

    std::vector<V4Block> v4_;
    std::vector<V6Block> v6_;
};

}  // namespace strovik
