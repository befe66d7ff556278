/*
 * Builds the legacy ping request and decodes the reply, as free functions that share no state
 * beyond constants. A request is a fixed three-byte opening followed by a channel name and a host
 * in big-endian UTF-16, each with its length in front. For replies, legacyReplySize works on a
 * buffer that is still filling, and parseLegacyPingReply calls it again on the finished bytes
 * before decoding them to UTF-8. The start of that text then selects parseVersioned or parseBeta,
 * which both find their fields by the position of separators.
 */
#include "game/legacy_ping.hpp"

#include "game/mc_bedrock.hpp"
#include "game/motd.hpp"
#include "platform/text.hpp"

#include <fmt/format.h>

#include <string_view>

namespace strovik {

namespace {

constexpr std::string_view kPingHostChannel = "MC|PingHost";
// 1.4 and later open the reply with "§1" and a NUL, which no older MOTD can
// start with: older servers had no way to send a NUL.
constexpr std::string_view kVersionedPrefix{"\xC2\xA7" "1\0", 4};

// High byte first; every 16-bit length and UTF-16 unit of the request goes through here.
void appendShort(std::string& out, std::uint16_t v) {
    out.push_back(static_cast<char>(v >> 8));
    out.push_back(static_cast<char>(v & 0xFF));
}

std::u16string toUtf16(std::string_view s) {
    std::u16string out;
    for (std::size_t i = 0; i < s.size();) {
        char32_t r = decodeRune(s, i);
        if (r >= 0x10000) {
            // Code points past U+FFFF become a surrogate pair: U+1F600 leaves 0xF600, whose top
            // bits give D83D and low ten bits DE00.
            r -= 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (r >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (r & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(r));
        }
    }
    return out;
}

void appendUtf16Be(std::string& out, std::u16string_view s) {
    for (char16_t c : s) appendShort(out, c);
}

std::string utf16BeToUtf8(std::span<const std::uint8_t> bytes) {
    std::string out;
    out.reserve(bytes.size());
    // Integer division drops an odd last byte, so unit() never reads past the span.
    const std::size_t units = bytes.size() / 2;
    auto unit = [&](std::size_t i) -> char16_t { return static_cast<char16_t>(bytes[2 * i] << 8 | bytes[2 * i + 1]); };
    for (std::size_t i = 0; i < units; ++i) {
        const char16_t c = unit(i);
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < units) {
            const char16_t low = unit(i + 1);
            if (low >= 0xDC00 && low <= 0xDFFF) {
                appendRune(out, 0x10000 + ((char32_t(c) - 0xD800) << 10) + (char32_t(low) - 0xDC00));
                ++i;
                continue;
            }
        }
        // A surrogate without its partner has no UTF-8 form. Only this one unit is consumed, so
        // the next is still judged by itself.
        appendRune(out, c >= 0xD800 && c <= 0xDFFF ? kReplacementChar : char32_t(c));
    }
    return out;
}

Result<LegacyPingReply> parseVersioned(std::string_view rest) {
    // protocol NUL version NUL motd NUL online NUL max; the MOTD is taken
    // between the second and the second-to-last NUL, so a NUL inside it
    // cannot shift the counts.
    const std::size_t afterProtocol = rest.find('\0');
    if (afterProtocol == std::string_view::npos) return Error("legacy ping: reply lacks its fields");
    const std::size_t afterVersion = rest.find('\0', afterProtocol + 1);
    if (afterVersion == std::string_view::npos) return Error("legacy ping: reply lacks its fields");
    const std::size_t beforeMax = rest.rfind('\0');
    // The search from the back finds at least the NUL at afterVersion, so equality means none
    // follows it. Past this check beforeMax is above zero and the subtraction below cannot wrap.
    if (beforeMax <= afterVersion) return Error("legacy ping: reply lacks its fields");
    const std::size_t beforeOnline = rest.rfind('\0', beforeMax - 1);
    if (beforeOnline <= afterVersion) return Error("legacy ping: reply lacks its fields");

    // For "127", "1.8", "Hi", "3", "20" joined by NULs, the four positions are 3, 7, 10 and 12,
    // and the MOTD is the two bytes from 8.
    LegacyPingReply r;
    r.hasVersion = true;
    r.protocol = parseClampedInt(rest.substr(0, afterProtocol));
    r.versionName = std::string(rest.substr(afterProtocol + 1, afterVersion - afterProtocol - 1));
    r.motd = std::string(cutLegacyText(rest.substr(afterVersion + 1, beforeOnline - afterVersion - 1)));
    r.playersOnline = parseClampedInt(rest.substr(beforeOnline + 1, beforeMax - beforeOnline - 1));
    r.playersMax = parseClampedInt(rest.substr(beforeMax + 1));
    return r;
}

Result<LegacyPingReply> parseBeta(std::string_view text) {
    // motd § online § max, split at the last two signs: the MOTD may carry
    // colour codes of its own.
    const std::size_t beforeMax = text.rfind(kSectionSign);
    // A sign at position 0 is refused here, since beforeMax - 1 would wrap and the next search
    // would find the same sign again.
    if (beforeMax == std::string_view::npos || beforeMax == 0) return Error("legacy ping: reply lacks its fields");
    const std::size_t beforeOnline = text.rfind(kSectionSign, beforeMax - 1);
    if (beforeOnline == std::string_view::npos) return Error("legacy ping: reply lacks its fields");

    LegacyPingReply r;
    // "A§cB§5§20" gives the MOTD "A§cB", 5 online and 20 at most; an empty MOTD is accepted.
    r.motd = std::string(cutLegacyText(text.substr(0, beforeOnline)));
    const std::size_t onlineAt = beforeOnline + kSectionSign.size();
    r.playersOnline = parseClampedInt(text.substr(onlineAt, beforeMax - onlineAt));
    r.playersMax = parseClampedInt(text.substr(beforeMax + kSectionSign.size()));
    return r;
}

}  // namespace

std::string buildLegacyPing(std::string_view host, std::int64_t port) {
    // The message's own length counts the protocol byte, the host's length
    // and the port: 7 bytes beside the host.
    constexpr std::size_t kMaxHostUnits = (0xFFFF - 7) / 2;
    std::u16string host16 = toUtf16(host);
    // Clipped before either length is written: 32764 units make 7 + 65528 = 65535, the most a
    // short can hold.
    if (host16.size() > kMaxHostUnits) host16.resize(kMaxHostUnits);
    const std::u16string channel = toUtf16(kPingHostChannel);

    std::string p;
    p.reserve(3 + 2 + 2 * channel.size() + 2 + 7 + 2 * host16.size());
    p.push_back('\xFE');
    p.push_back('\x01');
    p.push_back('\xFA');
    // This length and the host's count UTF-16 units, while the message length between them counts
    // bytes.
    appendShort(p, static_cast<std::uint16_t>(channel.size()));
    appendUtf16Be(p, channel);
    appendShort(p, static_cast<std::uint16_t>(7 + 2 * host16.size()));
    p.push_back(static_cast<char>(kLegacyPingProtocol));
    appendShort(p, static_cast<std::uint16_t>(host16.size()));
    appendUtf16Be(p, host16);
    const auto port32 = static_cast<std::uint32_t>(port);
    // The port takes four bytes, high first: 25565 goes out as 00 00 63 DD.
    for (int shift = 24; shift >= 0; shift -= 8) p.push_back(static_cast<char>(port32 >> shift & 0xFF));
    return p;
}

// Zero means the header is incomplete and more bytes are needed. A wrong first byte fails at once,
// without waiting for the rest.
Result<std::size_t> legacyReplySize(std::span<const std::uint8_t> got) {
    if (got.empty()) return std::size_t{0};
    if (got[0] != kLegacyKickId) return Error(fmt::format("legacy ping: unexpected packet id 0x{:02X}", got[0]));
    if (got.size() < kLegacyReplyHeader) return std::size_t{0};
    // The header counts UTF-16 units, so 00 23 announces 35 units, or 70 bytes after the header.
    const std::size_t units = std::size_t{got[1]} << 8 | got[2];
    return kLegacyReplyHeader + 2 * units;
}

Result<LegacyPingReply> parseLegacyPingReply(std::span<const std::uint8_t> bytes) {
    // Must come first: for a short buffer legacyReplySize returns 0, which would pass the size
    // check below and make the subtraction wrap.
    if (bytes.size() < kLegacyReplyHeader) return Error("legacy ping: reply too short");
    auto size = legacyReplySize(bytes);
    if (!size) return size.error();
    if (bytes.size() < *size) return Error("legacy ping: reply shorter than its length");

    // Bytes past the announced size are ignored.
    const std::string text = utf16BeToUtf8(bytes.subspan(kLegacyReplyHeader, *size - kLegacyReplyHeader));
    const std::string_view view(text);
    if (view.starts_with(kVersionedPrefix)) return parseVersioned(view.substr(kVersionedPrefix.size()));
    return parseBeta(view);
}

}  // namespace strovik
