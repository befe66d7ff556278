// The server list ping of servers older than 1.7 as pure functions over
// bytes: the ping a 1.6 client sends, and the kick packet that answers it.
#pragma once

#include "platform/result.hpp"

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace strovik {

// The protocol the ping claims to speak: 1.6.2's. Servers of 1.4 to 1.6
// answer any number; older ones ignore everything after the first byte.
inline constexpr std::uint8_t kLegacyPingProtocol = 74;

// The kick packet's id, its length field (in UTF-16 units, a big-endian
// short), and so the most a reply can be: the short's whole range of units.
inline constexpr std::uint8_t kLegacyKickId = 0xFF;
inline constexpr std::size_t kLegacyReplyHeader = 3;
inline constexpr std::size_t kMaxLegacyReplySize = kLegacyReplyHeader + 2 * 0xFFFF;

// 0xFE 0x01, then the "MC|PingHost" plugin message carrying the protocol,
// the host as UTF-16BE and the port as a big-endian int. A host too long for
// the message's short length is cut at a whole UTF-16 unit; no real host is.
std::string buildLegacyPing(std::string_view host, std::int64_t port);

// The whole size of the reply at the front of the bytes received so far: 0
// while its header is incomplete (read more and ask again). A first byte
// other than the kick packet's is an error at once, so the reader never waits
// for bytes a reply of another kind will not send.
Result<std::size_t> legacyReplySize(std::span<const std::uint8_t> got);

// What the reply says. 1.4 to 1.6 send the protocol and version name too;
// older servers only the MOTD and the player counts.
struct LegacyPingReply {
    bool hasVersion = false;
    std::int64_t protocol = 0;
    std::string versionName;
    std::string motd;  // as sent, with its codes; cut like the modern MOTD texts
    std::int64_t playersOnline = 0;
    std::int64_t playersMax = 0;
};

// A whole kick packet (bytes past its announced length are ignored), its text
// decoded from UTF-16BE to UTF-8 (an unpaired surrogate becomes U+FFFD).
Result<LegacyPingReply> parseLegacyPingReply(std::span<const std::uint8_t> bytes);

}  // namespace strovik
