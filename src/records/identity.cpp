/*
 * Derives a repeatable identifier from a request's type and address alone, so requests differing
 * only in port, letter case or outer blanks share it.
 */
#include "records/identity.hpp"

#include "platform/text.hpp"

#include <sodium.h>

namespace strovik {

std::string computeTavrenUuid(const RequestPayload& req) {
    std::string joined;
    joined.reserve(req.type.size() + req.addr.size() + 1);
    joined.append(trimSpace(req.type)).append("|").append(trimSpace(req.addr));
    std::string lower = toLowerUnicode(joined);
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(lower.data()), lower.size());
    static constexpr char hex[] = "0123456789abcdef";
    std::string out(32, '0');
    // Half of the 32-byte digest is used, two digits per byte: 0xA7 becomes "a7".
    for (int i = 0; i < 16; ++i) {
        out[2 * i] = hex[digest[i] >> 4];
        out[2 * i + 1] = hex[digest[i] & 0x0F];
    }
    return out;
}

}  // namespace strovik
