// The pre-1.7 ping's reply: the header reader and the parser of a whole kick.
#include "game/legacy_ping.hpp"
#include "game/motd.hpp"
#include "platform/text.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>

using namespace strovik;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The reader never holds more than the largest reply.
    std::span<const std::uint8_t> bytes(data, std::min(size, kMaxLegacyReplySize));
    auto total = legacyReplySize(bytes);
    if (total && *total > kMaxLegacyReplySize) __builtin_trap();

    auto reply = parseLegacyPingReply(bytes);
    if (reply) {
        // Only a whole kick packet parses.
        if (!total || *total == 0 || *total > bytes.size()) __builtin_trap();
        if (reply->motd.size() > kMaxMotdFieldBytes) __builtin_trap();
        if (!isValidUtf8(reply->motd) || !isValidUtf8(reply->versionName)) __builtin_trap();
        if (!reply->hasVersion && (reply->protocol != 0 || !reply->versionName.empty())) __builtin_trap();
    }
    return 0;
}
