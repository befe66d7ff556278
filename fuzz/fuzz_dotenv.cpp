// The .env reader: any text gives assignments or a refusal, never a crash.
#include "service/config.hpp"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    (void)strovik::parseDotenv(std::string_view(reinterpret_cast<const char*>(data), size));
    return 0;
}
