#include "game/java_packets.hpp"

#include "game/varint.hpp"

#include <fmt/format.h>

namespace strovik {

std::string buildJavaHandshake(std::string_view host, std::int64_t port) {
    std::string body;
    body.reserve(host.size() + 10);
    body.push_back('\x00');  // packet id
    body.push_back('\x2F');  // protocol version 47
    appendVarInt(body, host.size());
    body.append(host);
    const auto p = static_cast<std::uint16_t>(port);
    body.push_back(static_cast<char>(p >> 8));
    body.push_back(static_cast<char>(p & 0xFF));
    body.push_back('\x01');  // next state: status

    std::string packet;
    packet.reserve(body.size() + kMaxVarIntBytes);
    appendVarInt(packet, body.size());
    packet.append(body);
    return packet;
}

std::optional<Error> checkPacketLength(std::int64_t length) {
    if (length <= 0) return Error(fmt::format("invalid packet length: {}", length));
    if (length > kMaxJavaPacketLength) return Error(fmt::format("packet length too large: {}", length));
    return std::nullopt;
}

Result<JavaPacketFrame> decodeJavaPacketFrame(std::span<const std::uint8_t> got) {
    // Fed a byte at a time, as the bytes may arrive, so that a prefix cut
    // short is told apart from one that is too long.
    VarIntReader reader;
    for (std::size_t i = 0; i < got.size(); ++i) {
        switch (reader.feed(got[i])) {
            case VarIntReader::State::Done: {
                if (auto err = checkPacketLength(reader.value())) return *err;
                return JavaPacketFrame{i + 1, static_cast<std::size_t>(reader.value())};
            }
            case VarIntReader::State::TooBig: return Error("varint too big");
            case VarIntReader::State::More: break;
        }
    }
    return JavaPacketFrame{};
}

Result<JavaStatusResponse> decodeJavaStatusPacket(std::span<const std::uint8_t> packet) {
    // The packet id is not checked: any id is read as a status response.
    DecodedVarInt id = decodeVarInt(packet);
    if (id.size == 0) return Error("failed to decode packet id");
    auto rest = packet.subspan(id.size);
    DecodedVarInt jsonLen = decodeVarInt(rest);
    if (jsonLen.size == 0 || jsonLen.value <= 0) return Error("failed to decode json length");
    rest = rest.subspan(jsonLen.size);
    if (static_cast<std::uint64_t>(jsonLen.value) > rest.size()) return Error("json length bigger than buffer");
    std::string_view json(reinterpret_cast<const char*>(rest.data()), static_cast<std::size_t>(jsonLen.value));
    return decodeStatusDocument(json);
}

}  // namespace strovik
