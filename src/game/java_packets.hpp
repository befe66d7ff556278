// The packets of the Java Edition status exchange as pure functions over
// bytes: the handshake and status request we send, and the framing checks and
// decoding of the status response packet.
#pragma once

#include "game/status_document.hpp"
#include "platform/result.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace strovik {

// A status response is a small JSON text with at most a favicon of a few
// kilobytes; anything announcing more than this is refused unread.
inline constexpr std::int64_t kMaxJavaPacketLength = 4 * 1024 * 1024;

inline constexpr std::string_view kJavaStatusRequest{"\x01\x00", 2};

// Handshake for protocol 47 and next state "status"; the port's low 16 bits.
std::string buildJavaHandshake(std::string_view host, std::int64_t port);

// The announced length of a response packet, checked before anything is
// read or allocated for it.
std::optional<Error> checkPacketLength(std::int64_t length);

// The length prefix of the response packet at the front of the bytes
// received so far. prefixSize stays 0 while the prefix is incomplete (read
// more and ask again); once it is whole, length has passed checkPacketLength.
// A prefix that runs past its sixth byte is "varint too big".
struct JavaPacketFrame {
    std::size_t prefixSize = 0;
    std::size_t length = 0;
};
Result<JavaPacketFrame> decodeJavaPacketFrame(std::span<const std::uint8_t> got);

// The packet after its length prefix: packet id, JSON length, JSON text.
Result<JavaStatusResponse> decodeJavaStatusPacket(std::span<const std::uint8_t> packet);

}  // namespace strovik
