// The GS4 query protocol that Java Edition servers answer over UDP when
// enable-query is on: the handshake and the full stat, as pure encoders and
// decoders over one datagram each.
#pragma once

#include "platform/result.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace strovik {

// The largest datagram taken as a reply. A read buffer one byte larger tells
// a cut datagram apart from a whole one of this size.
inline constexpr std::size_t kGs4MaxDatagram = 65535;
inline constexpr std::size_t kGs4ReadBuffer = kGs4MaxDatagram + 1;

// What one reply may leave in a record: a server can list thousands of
// names, and every text is cut on a character boundary at its cap.
inline constexpr std::size_t kGs4MaxPlayers = 4096;
inline constexpr std::size_t kGs4MaxNameBytes = 64;
inline constexpr std::size_t kGs4MaxFieldBytes = 1024;
inline constexpr std::size_t kGs4MaxPlugins = 512;
inline constexpr std::size_t kGs4MaxPluginBytes = 256;

inline constexpr std::size_t kGs4HandshakeSize = 7;
inline constexpr std::size_t kGs4FullStatSize = 15;

// The server echoes only the low four bits of each byte of a session id, so
// an id is masked before it is sent.
std::uint32_t gs4SessionId(std::uint32_t raw) noexcept;

// FE FD 09, the session id.
std::array<std::uint8_t, kGs4HandshakeSize> buildGs4Handshake(std::uint32_t sessionId) noexcept;
// FE FD 00, the session id, the challenge token, four padding bytes.
std::array<std::uint8_t, kGs4FullStatSize> buildGs4FullStat(std::uint32_t sessionId, std::int32_t token) noexcept;

// The challenge token of a handshake reply for `sessionId`.
Result<std::int32_t> parseGs4Handshake(std::span<const std::uint8_t> reply, std::uint32_t sessionId);

// What a full stat tells beyond the status exchange, as valid UTF-8.
struct Gs4Stat {
    std::string map;
    std::string gameType;
    std::string plugins;  // the raw "plugins" value
    std::vector<std::string> players;  // the server's order, at most kGs4MaxPlayers
};

// A full stat reply for `sessionId`.
Result<Gs4Stat> parseGs4FullStat(std::span<const std::uint8_t> reply, std::uint32_t sessionId);

// The "plugins" value of a Bukkit-family server, "Software: a 1.0; b 2.0":
// the software before ": " and the plugins after it. A text without ": " is
// all plugins.
struct Gs4Plugins {
    std::string software;
    std::vector<std::string> plugins;
};
Gs4Plugins splitGs4Plugins(std::string_view text);

}  // namespace strovik
