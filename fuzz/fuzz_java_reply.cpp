// A Java Edition status reply as it arrives on the connection: the frame's
// length prefix and its checks, the packet decode and everything the query
// does with a decoded document.
#include "game/java_packets.hpp"
#include "game/motd.hpp"
#include "game/status_document.hpp"
#include "game/varint.hpp"

#include <cstddef>
#include <cstdint>
#include <span>

using namespace strovik;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> got(data, size);
    auto frame = decodeJavaPacketFrame(got);
    if (!frame) {
        if (frame.error().text().empty()) __builtin_trap();
        return 0;
    }
    if (frame->prefixSize == 0) return 0;  // the reader would wait for more
    // The frame never claims more prefix than arrived, and its length is checked.
    if (frame->prefixSize > size || frame->prefixSize > kMaxVarIntBytes) __builtin_trap();
    if (frame->length == 0 || frame->length > static_cast<std::size_t>(kMaxJavaPacketLength)) __builtin_trap();
    // However the bytes arrive, every shorter part asks for more.
    for (std::size_t k = 0; k < frame->prefixSize; ++k) {
        auto part = decodeJavaPacketFrame(got.first(k));
        if (!part || part->prefixSize != 0) __builtin_trap();
    }
    if (size - frame->prefixSize < frame->length) return 0;  // the connection would end first

    auto status = decodeJavaStatusPacket(got.subspan(frame->prefixSize, frame->length));
    if (!status) {
        if (status.error().text().empty()) __builtin_trap();
        return 0;
    }
    MotdTexts motd = parseMotd(status->description);
    std::string html = motdToHtml(motd.legacy);
    auto mods = collectMods(status->modInfo);
    auto plugins = collectPlugins(status->plugins);
    (void)html;
    (void)mods;
    (void)plugins;
    return 0;
}
