// The favicon's Base64 text as a game server sends it: whatever decodes must
// be exactly the canonical encoding of its bytes once line breaks are gone.
#include "icons/icon_cache.hpp"

#include <sodium.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

using namespace strovik;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto decoded = decodeIconBase64(text);
    if (!decoded) {
        if (!decoded.error().text().starts_with("illegal base64 data at input byte ")) __builtin_trap();
        return 0;
    }
    std::string stripped;
    for (char c : text) {
        if (c != '\r' && c != '\n') stripped += c;
    }
    std::string again(sodium_base64_encoded_len(decoded->size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(again.data(), again.size(), reinterpret_cast<const unsigned char*>(decoded->data()),
                      decoded->size(), sodium_base64_VARIANT_ORIGINAL);
    again.resize(again.size() - 1);
    if (again != stripped) __builtin_trap();
    (void)isServerIdentity(text);
    return 0;
}
