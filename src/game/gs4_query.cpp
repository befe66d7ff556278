#include "game/gs4_query.hpp"

#include "platform/text.hpp"

#include <charconv>
#include <limits>
#include <optional>

namespace strovik {

namespace {

constexpr std::uint8_t kHandshakeType = 0x09;
constexpr std::uint8_t kStatType = 0x00;
constexpr std::string_view kSplitnum{"splitnum\0\x80\0", 11};
constexpr std::string_view kPlayerSection{"\x01player_\0\0", 10};

// The longest token text taken: a sign and the ten digits of an int32, with
// room for leading zeros a server might send.
constexpr std::size_t kMaxTokenChars = 32;

void putId(std::uint8_t* p, std::uint32_t id) noexcept {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(id >> (24 - 8 * i));
}

// The reply's own header: its type and the session id it answers.
std::optional<Error> checkHeader(std::span<const std::uint8_t> reply, std::uint8_t type, std::uint32_t sessionId) {
    if (reply.size() < 5) return Error("short query reply");
    if (reply[0] != type) return Error("unexpected query packet type");
    std::uint32_t id = 0;
    for (int i = 1; i < 5; ++i) id = id << 8 | reply[i];
    if (id != sessionId) return Error("query session id mismatch");
    return std::nullopt;
}

// Valid UTF-8 of at most `max` bytes, cut where a character starts.
std::string capped(std::string_view raw, std::size_t max) {
    std::string s = toValidUtf8(raw.substr(0, max + 4));
    if (s.size() <= max) return s;
    std::size_t end = 0;
    for (std::size_t i = 0; i < s.size();) {
        std::size_t next = i;
        decodeRune(s, next);
        if (next > max) break;
        end = i = next;
    }
    s.resize(end);
    return s;
}

// NUL-terminated strings one after the other.
class Cursor {
public:
    explicit Cursor(std::string_view rest) : rest_(rest) {}
    // The next string, or nothing when its terminator is missing.
    std::optional<std::string_view> next() {
        const std::size_t nul = rest_.find('\0');
        if (nul == std::string_view::npos) return std::nullopt;
        std::string_view s = rest_.substr(0, nul);
        rest_.remove_prefix(nul + 1);
        return s;
    }
    bool skip(std::string_view prefix) {
        if (rest_.substr(0, prefix.size()) != prefix) return false;
        rest_.remove_prefix(prefix.size());
        return true;
    }

private:
    std::string_view rest_;
};

}  // namespace

std::uint32_t gs4SessionId(std::uint32_t raw) noexcept { return raw & 0x0F0F0F0Fu; }

std::array<std::uint8_t, kGs4HandshakeSize> buildGs4Handshake(std::uint32_t sessionId) noexcept {
    std::array<std::uint8_t, kGs4HandshakeSize> p{0xFE, 0xFD, kHandshakeType};
    putId(p.data() + 3, sessionId);
    return p;
}

std::array<std::uint8_t, kGs4FullStatSize> buildGs4FullStat(std::uint32_t sessionId, std::int32_t token) noexcept {
    std::array<std::uint8_t, kGs4FullStatSize> p{0xFE, 0xFD, kStatType};
    putId(p.data() + 3, sessionId);
    putId(p.data() + 7, static_cast<std::uint32_t>(token));
    return p;  // the last four bytes stay zero: they ask for the full stat
}

Result<std::int32_t> parseGs4Handshake(std::span<const std::uint8_t> reply, std::uint32_t sessionId) {
    if (auto err = checkHeader(reply, kHandshakeType, sessionId)) return *err;
    std::string_view rest(reinterpret_cast<const char*>(reply.data()) + 5, reply.size() - 5);
    const std::size_t nul = rest.find('\0');
    if (nul == std::string_view::npos) return Error("unterminated query challenge token");
    std::string_view text = rest.substr(0, nul);
    // from_chars takes a minus but no plus, and never blanks.
    if (text.empty() || text.size() > kMaxTokenChars || text.front() == '+') return Error("invalid query challenge token");
    std::int64_t v = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec != std::errc() || end != text.data() + text.size() || v < std::numeric_limits<std::int32_t>::min() ||
        v > std::numeric_limits<std::int32_t>::max())
        return Error("invalid query challenge token");
    return static_cast<std::int32_t>(v);
}

Result<Gs4Stat> parseGs4FullStat(std::span<const std::uint8_t> reply, std::uint32_t sessionId) {
    if (auto err = checkHeader(reply, kStatType, sessionId)) return *err;
    Cursor in(std::string_view(reinterpret_cast<const char*>(reply.data()) + 5, reply.size() - 5));
    if (!in.skip(kSplitnum)) return Error("invalid query stat header");
    Gs4Stat stat;
    while (true) {
        auto key = in.next();
        if (!key) return Error("unterminated query stat");
        if (key->empty()) break;
        auto value = in.next();
        if (!value) return Error("unterminated query stat");
        if (*key == "map") stat.map = capped(*value, kGs4MaxFieldBytes);
        else if (*key == "gametype") stat.gameType = capped(*value, kGs4MaxFieldBytes);
        // The whole value is kept: it is split later, and a datagram bounds it.
        else if (*key == "plugins") stat.plugins = toValidUtf8(*value);
    }
    if (!in.skip(kPlayerSection)) return Error("missing query player section");
    while (true) {
        auto name = in.next();
        if (!name) return Error("unterminated query player list");
        if (name->empty()) break;
        // Every name is read, so the list's end is checked even past the cap.
        if (stat.players.size() < kGs4MaxPlayers) stat.players.push_back(capped(*name, kGs4MaxNameBytes));
    }
    return stat;
}

Gs4Plugins splitGs4Plugins(std::string_view text) {
    Gs4Plugins out;
    std::string_view list = text;
    if (const std::size_t colon = text.find(": "); colon != std::string_view::npos) {
        out.software = capped(trimSpace(text.substr(0, colon)), kGs4MaxFieldBytes);
        list = text.substr(colon + 2);
    }
    while (out.plugins.size() < kGs4MaxPlugins) {
        const std::size_t semi = list.find(';');
        std::string_view piece = trimSpace(list.substr(0, semi));
        if (!piece.empty()) out.plugins.push_back(capped(piece, kGs4MaxPluginBytes));
        if (semi == std::string_view::npos) break;
        list.remove_prefix(semi + 1);
    }
    return out;
}

}  // namespace strovik
