// Bedrock Edition pong parsing, and the player count reader on its own.
#include "game/mc_bedrock.hpp"

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

using namespace strovik;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::span<const std::uint8_t> payload(data, size < kBedrockBufferSize ? size : kBedrockBufferSize);
    QueryOutcome o = parseBedrockResponse("h", "192.0.2.1", 19132, "", 1, payload);
    if (o.err.has_value() == o.result.success) __builtin_trap();
    // A failed record still names the target it tried.
    if (o.err && (o.result.type != "bedrock" ||
                  o.result.host != "h" || o.result.ip != "192.0.2.1" || o.result.port != 19132))
        __builtin_trap();

    std::string_view text(reinterpret_cast<const char*>(data), size);
    (void)parseClampedInt(text);
    return 0;
}
