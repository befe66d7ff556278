// The packed Forge mod list: the input as the text of "d", and the input as
// the list bytes themselves, packed first so that the list reader is reached
// past the unit decoding. Every kept mod must be valid, non-empty text, and
// the whole answer bounded by the input.
#include "game/forge_data.hpp"
#include "platform/text.hpp"

#include "forge_packing.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

using namespace strovik;
using strovik::test::packUnits;

namespace {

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
