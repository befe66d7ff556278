/*
 * Answers GS4 handshakes and full stat requests from a script. The responder keeps no state
 * between datagrams: a full stat is judged by its token alone, whether or not a handshake came
 * before.
 */
#include "fake_query.hpp"

#include <algorithm>
#include <optional>
#include <string_view>

namespace strovik::test {

std::string gs4StatReply(std::string_view session, const Gs4Script& s) {
    std::string r;
    r.push_back('\0');
    r.append(session);
    // The explicit 11 is needed because the literal contains NULs; a plain append would stop after
    // "splitnum".
    r.append("splitnum\0\x80\0", 11);
    for (const auto& [k, v] : s.stat) {
        r.append(k).push_back('\0');
        r.append(v).push_back('\0');
    }
    r.push_back('\0');
    r.append("\x01player_\0\0", 10);
    for (const auto& p : s.players) r.append(p).push_back('\0');
    r.push_back('\0');
    return r;
}

FakeBedrockServer::Responder gs4Responder(Gs4Script script) {
    return [s = std::move(script)](std::string_view in) -> std::optional<std::string> {
        // Two prefix bytes, the type and four session bytes make 7; the full stat adds a four-byte
        // token, hence 11 below.
        if (in.size() < 7 || in.substr(0, 2) != "\xFE\xFD") return std::nullopt;
        std::string session(in.substr(3, 4));
        if (in[2] == '\x09') {
            if (s.wrongSession) session[3] = static_cast<char>(session[3] ^ 0x01);
            return std::string("\x09", 1) + session + s.tokenText.value_or(std::to_string(s.token)) + std::string(1, '\0');
        }
        if (in[2] != '\0' || in.size() < 11) return std::nullopt;
        const auto u = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(in[i])); };
        // Big-endian: 00 91 29 5B is 9513307, the default token.
        const auto token = static_cast<std::int32_t>(u(7) << 24 | u(8) << 16 | u(9) << 8 | u(10));
        // A real server ignores a full stat with a stale token.
        if (token != s.expectToken.value_or(s.token)) return std::nullopt;
        std::string reply = gs4StatReply(session, s);
        // The min keeps an oversized cut from underflowing; it leaves an empty datagram.
        reply.resize(reply.size() - std::min(s.cutStat, reply.size()));
        return reply;
    };
}

}  // namespace strovik::test
