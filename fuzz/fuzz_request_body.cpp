// Request bodies of the status endpoint: decoding and validation never crash.
#include "records/identity.hpp"
#include "service/intake.hpp"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view body(reinterpret_cast<const char*>(data), size);
    if (auto p = strovik::decodeRequestPayload(body)) {
        (void)strovik::validateRequestPayload(*p);
        (void)strovik::computeTavrenUuid(*p);
    }
    return 0;
}
