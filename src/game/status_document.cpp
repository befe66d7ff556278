/*
 * Turns the text of a status document into a record and later reads lists out of its untyped
 * parts. decodeStatusDocument mends lone surrogate escapes, parses the text into an arena, and has
 * readDocument pass typed fields to readers whose first error ends the decode. Untyped fields stay
 * as pointers into the parsed document, so they are usable only while the record that owns the
 * arena lives. The collect functions take such pointers, accept null, and skip entries they cannot
 * use instead of failing.
 */
#include "game/status_document.hpp"

#include "platform/text.hpp"

#include <boost/json/monotonic_resource.hpp>
#include <boost/json/parser.hpp>

#include <fmt/format.h>

#include <array>
#include <cstring>
#include <optional>

namespace strovik {

namespace json = boost::json;

namespace {

int hexValue(char c) noexcept {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The UTF-16 code unit of a "\uXXXX" escape starting at s[i], or -1.
long escapeUnit(std::string_view s, std::size_t i) noexcept {
    // All six characters must be there; this also lets a caller pass an index at or past the end
    // of the text.
    if (i + 6 > s.size() || s[i] != '\\' || s[i + 1] != 'u') return -1;
    long v = 0;
    for (std::size_t k = i + 2; k < i + 6; ++k) {
        int h = hexValue(s[k]);
        if (h < 0) return -1;
        // Four digits reach 65535 at most, so a unit never collides with the -1 of a failure; D83D
        // reads as 55357.
        v = v * 16 + h;
    }
    return v;
}

bool isHighSurrogate(long u) noexcept { return u >= 0xD800 && u <= 0xDBFF; }
bool isSurrogate(long u) noexcept { return u >= 0xD800 && u <= 0xDFFF; }

// Servers that cut a text in the middle of a surrogate pair send escapes
// the JSON parser rejects; each unpaired surrogate escape becomes the escape
// of U+FFFD (same length), as an invalid byte does. Returns nothing when the
// text needs no change, which is nearly always.
std::optional<std::string> mendLoneSurrogates(std::string_view s) {
    std::optional<std::string> out;
    std::size_t i = 0;
    while (i < s.size()) {
        const void* hit = std::memchr(s.data() + i, '\\', s.size() - i);
        if (hit == nullptr) break;
        i = static_cast<std::size_t>(static_cast<const char*>(hit) - s.data());
        long u = escapeUnit(s, i);
        if (u < 0) {
            i += 2;  // any other escape, such as "\\", is skipped whole
            continue;
        }
        if (isHighSurrogate(u)) {
            long lo = escapeUnit(s, i + 6);
            if (lo >= 0xDC00 && lo <= 0xDFFF) {
                i += 12;
                continue;
            }
        }
        if (isSurrogate(u)) {
            // Scanning goes on in `s` after the copy is made: the replacement has the same length,
            // so one index fits both texts.
            if (!out) out.emplace(s);
            out->replace(i + 2, 4, "FFFD");
        }
        i += 6;
    }
    return out;
}

std::string_view kindName(const json::value& v) noexcept {
    switch (v.kind()) {
        case json::kind::object: return "object";
        case json::kind::array: return "array";
        case json::kind::string: return "string";
        case json::kind::bool_: return "bool";
        case json::kind::null: return "null";
        default: return "number";
    }
}

// A text in players.online gives "json: cannot unmarshal string into players.online of type
// int64".
Error typeError(const json::value& v, std::string_view path, std::string_view type) {
    return Error(fmt::format("json: cannot unmarshal {} into {} of type {}", kindName(v), path, type));
}

// Index of the field a key sets: an exact name first, else any letter case.
template <std::size_t N>
int fieldIndex(const std::array<std::string_view, N>& names, std::string_view key) noexcept {
    for (std::size_t i = 0; i < N; ++i) {
        if (names[i] == key) return static_cast<int>(i);
    }
    for (std::size_t i = 0; i < N; ++i) {
        if (equalFoldAscii(names[i], key)) return static_cast<int>(i);
    }
    // No case of the callers' switches matches -1, so an unknown key is ignored.
    return -1;
}

// Only integer literals within the signed 64-bit range read as integers;
// the parser keeps larger ones as unsigned or floating-point values.
std::optional<Error> readInt(const json::value& v, std::int64_t& out, std::string_view path) {
    // Null leaves `out` as it was, normally the field's default of 0. A literal such as 20.0 is
    // floating-point to the parser and fails.
    if (v.is_int64()) {
        out = v.get_int64();
    } else if (!v.is_null()) {
        return typeError(v, path, "int64");
    }
    return std::nullopt;
}

std::optional<Error> readString(const json::value& v, std::string& out, std::string_view path) {
    if (v.is_string()) {
        out = toValidUtf8(v.get_string());
    } else if (!v.is_null()) {
        return typeError(v, path, "string");
    }
    return std::nullopt;
}

// When the key occurs in two spellings, such as "Players" and "players", both objects are read
// into the same `out`: the later one overwrites only the counts it holds.
std::optional<Error> readPlayers(const json::value& v, JavaStatusPlayers& out) {
    if (v.is_null()) return std::nullopt;
    if (!v.is_object()) return typeError(v, "players", "object");
    static constexpr std::array<std::string_view, 3> names{"online", "max", "sample"};
    for (const auto& kv : v.get_object()) {
        std::optional<Error> err;
        switch (fieldIndex(names, kv.key())) {
            case 0: err = readInt(kv.value(), out.online, "players.online"); break;
            case 1: err = readInt(kv.value(), out.max, "players.max"); break;
            // Never fails the decode: a server's sample is an extra.
            case 2: out.sample = kv.value().is_null() ? nullptr : &kv.value(); break;
            default: break;
        }
        if (err) return err;
    }
    return std::nullopt;
}

std::optional<Error> readVersion(const json::value& v, JavaStatusVersion& out) {
    if (v.is_null()) return std::nullopt;
    if (!v.is_object()) return typeError(v, "version", "object");
    static constexpr std::array<std::string_view, 2> names{"name", "protocol"};
    for (const auto& kv : v.get_object()) {
        std::optional<Error> err;
        switch (fieldIndex(names, kv.key())) {
            case 0: err = readString(kv.value(), out.name, "version.name"); break;
            case 1: err = readInt(kv.value(), out.protocol, "version.protocol"); break;
            default: break;
        }
        if (err) return err;
    }
    return std::nullopt;
}

// Returns the address of the node itself, so `v` must belong to the record's document. A null
// under a later spelling of the key therefore clears the field, whereas null changes nothing in a
// typed field.
const json::value* untyped(const json::value& v) noexcept { return v.is_null() ? nullptr : &v; }

// A flag of any other kind says nothing, and costs the rest of the document nothing.
void readFlag(const json::value& v, std::optional<bool>& out) noexcept {
    // Null is not a bool either, so it leaves the flag unset rather than false.
    if (v.is_bool()) out = v.get_bool();
}

std::optional<Error> readDocument(JavaStatusResponse& r) {
    // A document that is only null decodes successfully, to a record with default values.
    if (r.doc.is_null()) return std::nullopt;
    if (!r.doc.is_object()) return typeError(r.doc, "status document", "object");
    static constexpr std::array<std::string_view, 10> names{
        "description", "players", "version",   "favicon",           "software",
        "modinfo",     "plugins", "forgeData", "enforcesSecureChat", "preventsChatReports"};
    for (const auto& kv : r.doc.get_object()) {
        const json::value& v = kv.value();
        std::optional<Error> err;
        switch (fieldIndex(names, kv.key())) {
            case 0: r.description = untyped(v); break;
            case 1: err = readPlayers(v, r.players); break;
            case 2: err = readVersion(v, r.version); break;
            case 3: err = readString(v, r.favicon, "favicon"); break;
            case 4: err = readString(v, r.software, "software"); break;
            case 5: r.modInfo = untyped(v); break;
            case 6: r.plugins = untyped(v); break;
            case 7: r.forgeData = untyped(v); break;
            case 8: readFlag(v, r.enforcesSecureChat); break;
            case 9: readFlag(v, r.preventsChatReports); break;
            default: break;
        }
        if (err) return err;
    }
    return std::nullopt;
}

const json::array* listOf(const json::value* v) noexcept { return v != nullptr ? v->if_array() : nullptr; }

// Elements of other kinds are skipped, while empty strings are kept.
void addStrings(const json::array& list, std::vector<std::string>& out) {
    for (const auto& e : list) {
        if (e.is_string()) out.push_back(toValidUtf8(e.get_string()));
    }
}

}  // namespace

Result<JavaStatusResponse> decodeStatusDocument(std::string_view text) {
    // `mended` must live until the parse is over, since `text` may view it. Its length equals the
    // original's, so the offset in a parse error also fits the text the caller passed.
    std::optional<std::string> mended = mendLoneSurrogates(text);
    if (mended) text = *mended;

    json::parse_options opts;
    opts.max_depth = kMaxJsonDepth;
    // Without this a single bad byte in a string would fail the whole document; toValidUtf8
    // replaces such bytes when a string is read out.
    opts.allow_invalid_utf8 = true;
    // The parser's scratch space sits on the stack; the document goes to one
    // arena sized for it up front instead of an allocation per string, made
    // first so that it outlives the parser and whatever a failed parse
    // leaves on the parser's stack.
    auto arena = std::make_unique<json::monotonic_resource>(text.size() + 1024);
    unsigned char scratch[4096];
    json::parser p(json::storage_ptr(), opts, scratch, sizeof(scratch));
    // A storage pointer made from a raw pointer does not own the arena, so the record must receive
    // the arena along with the document. Moving the unique_ptr leaves the arena's address
    // unchanged.
    p.reset(json::storage_ptr(arena.get()));
    boost::system::error_code ec;
    // write() expects one complete document: text that is cut off, or followed by more than white
    // space, sets `ec`. release() may only be called once that check has passed.
    std::size_t used = p.write(text.data(), text.size(), ec);
    if (ec) return Error(fmt::format("json: {} at offset {}", ec.message(), used));

    JavaStatusResponse r(std::move(arena), p.release());
    if (auto err = readDocument(r)) return *err;
    return r;
}

std::vector<std::string> collectMods(const json::value* modInfo) {
    std::vector<std::string> mods;
    const json::object* info = modInfo != nullptr ? modInfo->if_object() : nullptr;
    if (info == nullptr) return mods;
    auto it = info->find("modList");
    if (it == info->end() || !it->value().is_array()) return mods;
    for (const auto& e : it->value().get_array()) {
        const json::object* mod = e.if_object();
        if (mod == nullptr) continue;
        auto text = [&](std::string_view key) {
            auto f = mod->find(key);
            return f != mod->end() && f->value().is_string() ? toValidUtf8(f->value().get_string())
                                                              : std::string();
        };
        std::string id = text("modid");
        if (id.empty()) continue;
        std::string version = text("version");
        if (!version.empty()) id.append("@").append(version);
        mods.push_back(std::move(id));
    }
    return mods;
}

std::vector<PlayerSample> collectPlayerSample(const json::value* sample) {
    std::vector<PlayerSample> out;
    if (sample == nullptr || !sample->is_array()) return out;
    for (const json::value& entry : sample->get_array()) {
        // Counts the entries kept, so skipped ones do not use up the limit.
        if (out.size() == kMaxPlayerSample) break;
        const json::object* player = entry.if_object();
        if (player == nullptr) continue;
        const json::value* name = player->if_contains("name");
        if (name == nullptr || !name->is_string()) continue;
        const json::value* id = player->if_contains("id");
        out.push_back({toValidUtf8(name->get_string()), id != nullptr && id->is_string() ? toValidUtf8(id->get_string())
                                                                                         : std::string()});
    }
    return out;
}

std::vector<std::string> collectPlugins(const json::value* plugins) {
    std::vector<std::string> out;
    if (plugins == nullptr) return out;
    if (const json::array* list = listOf(plugins)) {
        addStrings(*list, out);
    } else if (const json::object* obj = plugins->if_object()) {
        auto it = obj->find("names");
        if (it != obj->end() && it->value().is_array()) addStrings(it->value().get_array(), out);
    } else if (plugins->is_string()) {
        std::string s = toValidUtf8(plugins->get_string());
        std::string_view rest = s;
        // Each pass takes the piece before the next semicolon: "A; B;;C" gives A, B and C, the
        // empty piece being dropped. With no semicolon left, substr takes the whole rest and the
        // loop ends after it.
        while (true) {
            std::size_t semi = rest.find(';');
            std::string_view piece = trimSpace(rest.substr(0, semi));
            if (!piece.empty()) out.emplace_back(piece);
            if (semi == std::string_view::npos) break;
            rest.remove_prefix(semi + 1);
        }
    }
    return out;
}

}  // namespace strovik
