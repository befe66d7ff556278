// Helpers of the Forge tests and fuzz target: a packed mod list built the way Forge writes
// it, so that the decoder is checked against an independent encoder.
#pragma once

#include "game/varint.hpp"
#include "platform/text.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace strovik::test {

// Forge's packing, written from its description: the byte count in two
// 15-bit units, then the bytes 15 bits to a unit, lowest bits first, each
// unit one code point in UTF-8. `claimedSize` lets a case lie about the count.
inline std::string packUnits(std::string_view bytes, std::optional<std::size_t> claimedSize = std::nullopt) {
    const std::size_t size = claimedSize.value_or(bytes.size());
    std::string out;
    appendRune(out, size & 0x7FFF);
    appendRune(out, (size >> 15) & 0x7FFF);
    std::uint32_t bits = 0;
    unsigned count = 0;
    for (unsigned char b : bytes) {
        bits |= std::uint32_t{b} << count;
        count += 8;
        if (count >= 15) {
            appendRune(out, bits & 0x7FFF);
            bits >>= 15;
            count -= 15;
        }
    }
    if (count > 0) appendRune(out, bits & 0x7FFF);
    return out;
}

// The bytes of a packed list, field by field.
struct Packed {
    std::string bytes;
    Packed& flag(bool b) {
        bytes.push_back(b ? 1 : 0);
        return *this;
    }
    Packed& ushort(unsigned v) {
        bytes.push_back(static_cast<char>(v >> 8));
        bytes.push_back(static_cast<char>(v & 0xFF));
        return *this;
    }
    Packed& varint(std::uint64_t v) {
        appendVarInt(bytes, v);
        return *this;
    }
    Packed& text(std::string_view s) {
        varint(s.size());
        bytes += s;
        return *this;
    }
    Packed& raw(std::string_view s) {
        bytes += s;
        return *this;
    }
};

struct TestMod {
    std::string id;
    std::optional<std::string> version;  // none: sent as the "no version" flag
    int channels = 0;
};

// A well-formed list; the channel names hold bytes that make units of every
// bit pattern, 0x7FFF included.
inline std::string listBytes(bool cut, const std::vector<TestMod>& mods, int otherChannels = 0) {
    Packed p;
    p.flag(cut).ushort(static_cast<unsigned>(mods.size()));
    for (const TestMod& m : mods) {
        p.varint((static_cast<std::uint64_t>(m.channels) << 1) | (m.version ? 0 : 1)).text(m.id);
        if (m.version) p.text(*m.version);
        for (int c = 0; c < m.channels; ++c) p.text(fmt::format("net\xFF\xFF\xFF{}", c)).text("1.0").flag(c % 2 == 0);
    }
    p.varint(otherChannels);
    for (int c = 0; c < otherChannels; ++c) p.text(std::string("minecraft:brand\0", 16)).text("").flag(false);
    return p.bytes;
}

}  // namespace strovik::test
