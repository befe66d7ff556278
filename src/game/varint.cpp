/*
 * Converts integers to and from VarInt bytes: 300 becomes AC 02. The encoders take the full 64-bit
 * range, but VarIntReader, which decodeVarInt feeds byte by byte, stops at six bytes (42 bits), so
 * values from 2^42 up do not read back.
 */
#include "game/varint.hpp"

namespace strovik {

void appendVarInt(std::string& out, std::uint64_t x) {
    while (x >= 0x80) {
        out.push_back(static_cast<char>((x & 0x7F) | 0x80));
        x >>= 7;
    }
    out.push_back(static_cast<char>(x));
}

std::vector<std::uint8_t> encodeVarInt(std::uint64_t x) {
    std::vector<std::uint8_t> out;
    while (x >= 0x80) {
        out.push_back(static_cast<std::uint8_t>((x & 0x7F) | 0x80));
        x >>= 7;
    }
    out.push_back(static_cast<std::uint8_t>(x));
    return out;
}

VarIntReader::State VarIntReader::feed(std::uint8_t b) noexcept {
    if (count_ >= kMaxVarIntBytes) return State::TooBig;
    // The cast comes before the shift because the sixth byte is shifted by 35, too far for a
    // 32-bit int.
    value_ |= static_cast<std::int64_t>(b & 0x7F) << (7 * count_);
    ++count_;
    if ((b & 0x80) == 0) return State::Done;
    return count_ == kMaxVarIntBytes ? State::TooBig : State::More;
}

DecodedVarInt decodeVarInt(std::span<const std::uint8_t> buf) noexcept {
    VarIntReader r;
    for (std::size_t i = 0; i < buf.size(); ++i) {
        switch (r.feed(buf[i])) {
            case VarIntReader::State::Done:
                return {r.value(), i + 1};
            case VarIntReader::State::TooBig:
                return {};
            case VarIntReader::State::More:
                break;
        }
    }
    return {};
}

}  // namespace strovik
