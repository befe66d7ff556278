// A scripted GS4 query side for the fake UDP server: the handshake gives a
// challenge token and the full stat is answered only to that token.
#pragma once

#include "fake_game_servers.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace strovik::test {

struct Gs4Script {
    std::int32_t token = 9513307;
    std::vector<std::pair<std::string, std::string>> stat = {
        {"hostname", "A Minecraft Server"}, {"gametype", "SMP"}, {"game_id", "MINECRAFT"},
        {"version", "1.21.4"}, {"plugins", ""}, {"map", "world"}, {"numplayers", "2"},
        {"maxplayers", "20"}, {"hostport", "25565"}, {"hostip", "127.0.0.1"}};
    std::vector<std::string> players = {"Alice", "Bob"};
    // Answers the handshake for another session than the one asked.
    bool wrongSession = false;
    // The token text of the handshake reply in place of `token`.
    std::optional<std::string> tokenText;
    // The full stat is answered only to this token (a stale one is ignored).
    std::optional<std::int32_t> expectToken;
    // Bytes cut off the end of the full stat reply.
    std::size_t cutStat = 0;
};

// The full stat reply for `session` (the four bytes as received).
std::string gs4StatReply(std::string_view session, const Gs4Script& s);

// A responder for FakeBedrockServer that speaks the query side of `script`.
FakeBedrockServer::Responder gs4Responder(Gs4Script script);

}  // namespace strovik::test
