#include "game/forge_data.hpp"

#include "game/varint.hpp"
#include "platform/text.hpp"

#include <boost/json/object.hpp>

#include <cstdint>
#include <optional>
#include <span>

namespace strovik {

namespace json = boost::json;

namespace {

// Forge's version marker for a mod that any client may lack: "OHNOES" and a
// run of U+1F631, whose length has changed between releases. The packed form
// sends a flag in its place; both read as a mod without a version.
bool isAnyVersionMarker(std::string_view marker) noexcept {
    static constexpr std::string_view kPrefix = "OHNOES";
    static constexpr std::string_view kScream = "\xF0\x9F\x98\xB1";
    if (!marker.starts_with(kPrefix)) return false;
    marker.remove_prefix(kPrefix.size());
    while (marker.starts_with(kScream)) marker.remove_prefix(kScream.size());
    return marker.empty();
}

std::string modEntry(std::string_view id, std::string_view version) {
    std::string entry = toValidUtf8(id);
    if (!version.empty() && !isAnyVersionMarker(version)) entry.append("@").append(toValidUtf8(version));
    return entry;
}

// The value of the last key that names `name` in any letter case, as the
// status document reads its own keys; null when there is none.
const json::value* fieldOf(const json::object& obj, std::string_view name) noexcept {
    const json::value* found = nullptr;
    for (const auto& kv : obj) {
        if (equalFoldAscii(kv.key(), name)) found = &kv.value();
    }
    return found != nullptr && !found->is_null() ? found : nullptr;
}

std::string_view textOf(const json::value* v) noexcept {
    return v != nullptr && v->is_string() ? std::string_view(v->get_string()) : std::string_view();
}

// The bytes behind the packed text: two units give the byte count, then every
// unit carries 15 bits, lowest first. Each unit is one code point below
// U+8000, which is how it arrives after the JSON text was read as UTF-8.
std::optional<std::vector<std::uint8_t>> unpackBytes(std::string_view text) {
    std::size_t i = 0;
    auto nextUnit = [&]() -> std::optional<std::uint32_t> {
        char32_t r = decodeRune(text, i);
        if (r > 0x7FFF) return std::nullopt;  // also U+FFFD, what bad UTF-8 decodes to
        return static_cast<std::uint32_t>(r);
    };
    auto low = i < text.size() ? nextUnit() : std::nullopt;
    auto high = i < text.size() ? nextUnit() : std::nullopt;
    if (!low || !high) return std::nullopt;
    const std::size_t size = *low | (std::size_t{*high} << 15);
    // Every unit left takes at least one byte of the text: a count beyond what
    // they could carry is refused before anything is allocated for it.
    if (size > (text.size() - i) * 15 / 8) return std::nullopt;

    std::vector<std::uint8_t> out;
    out.reserve(size);
    std::uint32_t bits = 0;
    unsigned bitCount = 0;
    while (out.size() < size) {
        if (bitCount < 8) {
            if (i >= text.size()) return std::nullopt;
            auto unit = nextUnit();
            if (!unit) return std::nullopt;
            bits |= *unit << bitCount;
            bitCount += 15;
        }
        out.push_back(static_cast<std::uint8_t>(bits));
        bits >>= 8;
        bitCount -= 8;
    }
    return out;
}

// Reads the packed list the way Forge writes it; every read fails instead of
// passing the end of the buffer.
class PackedReader {
public:
    explicit PackedReader(std::span<const std::uint8_t> buf) noexcept : buf_(buf) {}

    bool readBool(bool& out) noexcept {
        if (left() < 1) return false;
        out = buf_[pos_++] != 0;
        return true;
    }

    bool readUnsignedShort(std::uint32_t& out) noexcept {
        if (left() < 2) return false;
        out = (std::uint32_t{buf_[pos_]} << 8) | buf_[pos_ + 1];
        pos_ += 2;
        return true;
    }

    // Forge's VarInt holds 32 bits in at most five bytes.
    bool readVarInt(std::uint32_t& out) noexcept {
        DecodedVarInt v = decodeVarInt(buf_.subspan(pos_));
        if (v.size == 0 || v.size > 5 || v.value < 0 || v.value > 0xFFFFFFFF) return false;
        pos_ += v.size;
        out = static_cast<std::uint32_t>(v.value);
        return true;
    }

    bool readText(std::string_view& out) noexcept {
        std::uint32_t len = 0;
        if (!readVarInt(len) || len > left()) return false;
        out = std::string_view(reinterpret_cast<const char*>(buf_.data() + pos_), len);
        pos_ += len;
        return true;
    }

    // A channel: its name, its version and whether clients must have it.
    bool skipChannel() noexcept {
        std::string_view ignored;
        bool required = false;
        return readText(ignored) && readText(ignored) && readBool(required);
    }

private:
    std::size_t left() const noexcept { return buf_.size() - pos_; }

    std::span<const std::uint8_t> buf_;
    std::size_t pos_ = 0;
};

}  // namespace

ForgeMods decodePackedForgeMods(std::string_view packed) {
    std::optional<std::vector<std::uint8_t>> bytes = unpackBytes(packed);
    if (!bytes) return {};
    PackedReader in(*bytes);

    ForgeMods out;
    bool cut = false;
    std::uint32_t modCount = 0;
    if (!in.readBool(cut) || !in.readUnsignedShort(modCount)) return {};
    for (std::uint32_t m = 0; m < modCount; ++m) {
        std::uint32_t head = 0;
        std::string_view id;
        std::string_view version;
        if (!in.readVarInt(head) || !in.readText(id)) return {};
        const bool hasVersion = (head & 1) == 0;
        if (hasVersion && !in.readText(version)) return {};
        // Each channel takes at least three bytes, so a count too large for
        // the buffer ends at its end.
        for (std::uint32_t c = 0; c < head >> 1; ++c) {
            if (!in.skipChannel()) return {};
        }
        if (id.empty()) continue;
        if (out.mods.size() < kMaxForgeMods) {
            out.mods.push_back(modEntry(id, version));
        } else {
            out.truncated = true;
        }
    }
    // Channels of no listed mod close the list; read so that a buffer cut
    // short anywhere counts as malformed.
    std::uint32_t otherChannels = 0;
    if (!in.readVarInt(otherChannels)) return {};
    for (std::uint32_t c = 0; c < otherChannels; ++c) {
        if (!in.skipChannel()) return {};
    }
    out.truncated = out.truncated || cut;
    return out;
}

ForgeMods collectForgeMods(const json::value* forgeData) {
    const json::object* data = forgeData != nullptr ? forgeData->if_object() : nullptr;
    if (data == nullptr) return {};
    if (const json::value* packed = fieldOf(*data, "d"); packed != nullptr && packed->is_string()) {
        return decodePackedForgeMods(packed->get_string());
    }

    ForgeMods out;
    const json::value* cut = fieldOf(*data, "truncated");
    out.truncated = cut != nullptr && cut->is_bool() && cut->get_bool();
    const json::value* mods = fieldOf(*data, "mods");
    if (mods == nullptr || !mods->is_array()) return out;
    for (const json::value& e : mods->get_array()) {
        const json::object* mod = e.if_object();
        if (mod == nullptr) continue;
        std::string_view id = textOf(fieldOf(*mod, "modId"));
        if (id.empty()) continue;
        if (out.mods.size() == kMaxForgeMods) {
            out.truncated = true;
            break;
        }
        out.mods.push_back(modEntry(id, textOf(fieldOf(*mod, "modmarker"))));
    }
    return out;
}

}  // namespace strovik
