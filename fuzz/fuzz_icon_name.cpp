// The icon names a client asks /iconcache/ for, and the add dates read back
// from a shared database: a name is taken only in the one form the store
// writes, so it must come back unchanged.
#include "icons/icon_names.hpp"

#include <cstddef>
#include <cstdint>
#include <string_view>

using namespace strovik;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (const auto name = parseIconFileName(text)) {
        if (name->version <= 0 || iconFileName(name->serverUuid, name->version) != text) __builtin_trap();
    }
    (void)parseIconAddDate(text);
    return 0;
}
