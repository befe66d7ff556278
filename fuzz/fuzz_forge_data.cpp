// The packed Forge mod list: the input as the text of "d", and the input as
// the list bytes themselves, packed first so that the list reader is reached
// past the unit decoding. Every kept mod must be valid, non-empty text, and
// the whole answer bounded by the input.
#include "game/forge_data.hpp"
#include "platform/text.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

using namespace strovik;

namespace {

// Forge's packing: the byte count in two 15-bit units, then 15 bits a unit.
std::string packUnits(std::string_view bytes) {
    std::string out;
    appendRune(out, bytes.size() & 0x7FFF);
    appendRune(out, (bytes.size() >> 15) & 0x7FFF);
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

void check(const ForgeMods& got, std::size_t listBytes) {
    if (got.mods.size() > kMaxForgeMods) __builtin_trap();
    std::size_t total = 0;
    for (const std::string& m : got.mods) {
        if (m.empty() || !isValidUtf8(m)) __builtin_trap();
        total += m.size();
    }
    // Each list byte becomes at most three (U+FFFD), plus one "@" a mod.
    if (total > 3 * listBytes + got.mods.size()) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    // A text carries at most 15 bits in each of its bytes.
    check(decodePackedForgeMods(input), size * 15 / 8 + 1);
    check(decodePackedForgeMods(packUnits(input)), size);
    return 0;
}
