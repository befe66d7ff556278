/*
 * Turns an operator's list into IPv4 and IPv6 blocks and tests addresses against them. parse()
 * files each entry under its family, storing networks with the bits beyond the prefix cleared,
 * which lets the tests compare for plain equality. contains() tries an IPv6 address against the
 * IPv6 blocks first, then checks any IPv4 address embedded in it against the IPv4 blocks.
 */
#include "platform/address_ranges.hpp"

#include "platform/net.hpp"
#include "platform/text.hpp"

#include <algorithm>
#include <optional>
#include <string>

namespace strovik {

namespace {

constexpr std::array<std::uint8_t, 12> kMappedPrefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
constexpr std::array<std::uint8_t, 12> kNat64Prefix = {0x00, 0x64, 0xff, 0x9b, 0, 0, 0, 0, 0, 0, 0, 0};

std::uint32_t v4Value(const boost::asio::ip::address_v4& a) noexcept { return a.to_uint(); }

// The IPv4 address carried in the last four bytes of an IPv6 address under
// one of the two translation prefixes.
std::optional<std::uint32_t> embeddedV4(const std::array<std::uint8_t, 16>& b) noexcept {
    const bool mapped = std::equal(kMappedPrefix.begin(), kMappedPrefix.end(), b.begin());
    const bool nat64 = std::equal(kNat64Prefix.begin(), kNat64Prefix.end(), b.begin());
    if (!mapped && !nat64) return std::nullopt;
    return std::uint32_t{b[12]} << 24 | std::uint32_t{b[13]} << 16 | std::uint32_t{b[14]} << 8 | b[15];
}

// Decimal digits only, at most `max`.
std::optional<unsigned> parsePrefix(std::string_view s, unsigned max) {
    // Three digits cap the value at 999, so the sum below cannot overflow.
    if (s.empty() || s.size() > 3) return std::nullopt;
    unsigned v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + static_cast<unsigned>(c - '0');
    }
    if (v > max) return std::nullopt;
    return v;
}

}  // namespace

void AddressRanges::addV4(std::uint32_t net, unsigned prefix) {
    const std::uint32_t mask = prefix == 0 ? 0 : ~std::uint32_t{0} << (32 - prefix);
    v4_.push_back({net & mask, mask});
}

void AddressRanges::addV6(const std::array<std::uint8_t, 16>& net, unsigned prefix) {
    V6Block b{net, prefix};
    for (unsigned i = 0; i < 16; ++i) {
        // The number of prefix bits that fall into byte i; the comparison keeps the unsigned
        // subtraction from wrapping. Prefix 10 keeps 8 bits of byte 0, 2 bits of byte 1 (mask
        // 0xc0) and none of the rest.
        const unsigned bits = prefix > 8 * i ? std::min(8u, prefix - 8 * i) : 0;
        b.net[i] &= static_cast<std::uint8_t>(bits == 0 ? 0 : 0xff << (8 - bits));
    }
    v6_.push_back(b);
}

void AddressRanges::addPrivate() {
    // The IPv4-mapped and NAT64 forms of these are covered by contains(),
    // which checks an embedded IPv4 address against the IPv4 blocks.
    static constexpr struct {
        std::uint8_t a, b, c, d;
        unsigned prefix;
    } kV4[] = {
        {0, 0, 0, 0, 8},        {10, 0, 0, 0, 8},     {100, 64, 0, 0, 10},  {127, 0, 0, 0, 8},
        {169, 254, 0, 0, 16},   {172, 16, 0, 0, 12},  {192, 0, 0, 0, 24},   {192, 168, 0, 0, 16},
        {198, 18, 0, 0, 15},    {224, 0, 0, 0, 4},    {240, 0, 0, 0, 4},    {255, 255, 255, 255, 32},
    };
    for (const auto& r : kV4) {
        addV4(std::uint32_t{r.a} << 24 | std::uint32_t{r.b} << 16 | std::uint32_t{r.c} << 8 | r.d, r.prefix);
    }
    // Sets the first and last byte only, so the link-local block, which needs two leading bytes,
    // is built separately.
    auto v6 = [](std::uint8_t first, std::uint8_t last) {
        std::array<std::uint8_t, 16> b{};
        b[0] = first;
        b[15] = last;
        return b;
    };
    addV6(v6(0x00, 0x00), 128);  // ::
    addV6(v6(0x00, 0x01), 128);  // ::1
    addV6(v6(0xfc, 0x00), 7);    // unique local
    std::array<std::uint8_t, 16> linkLocal{};
    linkLocal[0] = 0xfe;
    linkLocal[1] = 0x80;
    addV6(linkLocal, 10);
    addV6(v6(0xff, 0x00), 8);  // multicast
}

Result<AddressRanges> AddressRanges::parse(std::string_view list) {
    AddressRanges r;
    std::size_t pos = 0;
    while (pos <= list.size()) {
        const std::size_t comma = list.find(',', pos);
        std::string_view entry = trimSpace(list.substr(pos, comma == std::string_view::npos ? comma : comma - pos));
        // One past the end stops the loop after the last entry; a trailing comma leaves pos at the
        // size, which is one more, empty entry.
        pos = comma == std::string_view::npos ? list.size() + 1 : comma + 1;
        if (entry.empty()) continue;  // a stray comma names nothing
        if (entry == "private") {
            r.addPrivate();
            continue;
        }
        const std::size_t slash = entry.find('/');
        auto ip = parseIp(entry.substr(0, slash));
        if (!ip) return Error(std::string(entry));
        const unsigned max = ip->is_v4() ? 32 : 128;
        // A bare address keeps the full length and so matches itself alone.
        unsigned prefix = max;
        if (slash != std::string_view::npos) {
            auto p = parsePrefix(entry.substr(slash + 1), max);
            if (!p) return Error(std::string(entry));
            prefix = *p;
        }
        if (ip->is_v4()) {
            r.addV4(v4Value(ip->to_v4()), prefix);
            continue;
        }
        const auto bytes = ip->to_v6().to_bytes();
        // An IPv4-mapped block is the IPv4 block it spells, so that it also
        // refuses the plain IPv4 form.
        if (prefix >= 96 && std::equal(kMappedPrefix.begin(), kMappedPrefix.end(), bytes.begin())) {
            r.addV4(*embeddedV4(bytes), prefix - 96);
            continue;
        }
        r.addV6(bytes, prefix);
    }
    return r;
}

bool AddressRanges::containsV4(std::uint32_t a) const noexcept {
    return std::any_of(v4_.begin(), v4_.end(), [a](const V4Block& b) { return (a & b.mask) == b.net; });
}

bool AddressRanges::contains(const boost::asio::ip::address& a) const noexcept {
    if (a.is_v4()) return containsV4(v4Value(a.to_v4()));
    const auto bytes = a.to_v6().to_bytes();
    for (const V6Block& b : v6_) {
        // Whole bytes are compared first, then the leftover bits. For fc00::/7 that is no whole
        // byte and 7 bits: 0xfd & 0xfe is 0xfc, a match. For /128 the leftover is 0, which also
        // keeps bytes[16] from being read.
        const unsigned whole = b.prefix / 8, rest = b.prefix % 8;
        if (!std::equal(bytes.begin(), bytes.begin() + whole, b.net.begin())) continue;
        if (rest != 0 && (bytes[whole] & static_cast<std::uint8_t>(0xff << (8 - rest))) != b.net[whole]) continue;
        return true;
    }
    if (auto v4 = embeddedV4(bytes)) return containsV4(*v4);
    return false;
}

}  // namespace strovik
