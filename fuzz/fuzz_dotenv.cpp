// The .env reader: any text gives assignments or a refusal that names a line
// of the text, never a crash.
#include "service/config.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    strovik::DotenvFault fault;
    if (!strovik::parseDotenv(text, &fault)) {
        const auto lines = static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) + 1;
        if (fault.line < 1 || fault.line > lines) std::abort();
    }
    return 0;
}
