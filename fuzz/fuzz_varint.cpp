// VarInt decoding: the buffer decoder and the byte-at-a-time reader must
// agree, and whatever decodes must encode back to the same value.
#include "game/varint.hpp"

#include <cstddef>
#include <cstdint>
#include <span>

using namespace strovik;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::span<const std::uint8_t> buf(data, size);
    DecodedVarInt d = decodeVarInt(buf);
    if (d.size > kMaxVarIntBytes || d.value < 0) __builtin_trap();

    VarIntReader r;
    std::size_t used = 0;
    VarIntReader::State st = VarIntReader::State::More;
    while (used < size && st == VarIntReader::State::More) st = r.feed(data[used++]);
    if (st == VarIntReader::State::Done) {
        if (d.size != used || d.value != r.value()) __builtin_trap();
        auto again = encodeVarInt(static_cast<std::uint64_t>(d.value));
        DecodedVarInt back = decodeVarInt(again);
        if (back.value != d.value || back.size != again.size() || again.size() > d.size) __builtin_trap();
    } else if (d.size != 0 || d.value != 0) {
        __builtin_trap();
    }
    return 0;
}
