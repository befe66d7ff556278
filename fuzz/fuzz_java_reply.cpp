// A Java Edition status reply as it arrives on the connection: the length
// VarInt read byte by byte, the length checks, the packet decode and
// everything the query does with a decoded document.
#include "game/java_packets.hpp"
#include "game/motd.hpp"
#include "game/status_document.hpp"
#include "game/varint.hpp"

#include <cstddef>
#include <cstdint>
#include <span>

using namespace strovik;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    VarIntReader r;
    std::size_t used = 0;
    VarIntReader::State st = VarIntReader::State::More;
    while (used < size && st == VarIntReader::State::More) st = r.feed(data[used++]);
    if (st != VarIntReader::State::Done) return 0;
    if (checkPacketLength(r.value())) return 0;
    const auto length = static_cast<std::size_t>(r.value());
    if (size - used < length) return 0;  // the connection would end first

    auto status = decodeJavaStatusPacket(std::span<const std::uint8_t>(data + used, length));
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
