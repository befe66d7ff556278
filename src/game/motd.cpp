#include "game/motd.hpp"

#include "platform/text.hpp"

#include <boost/json/value.hpp>

#include <algorithm>
#include <array>
#include <cstring>
#include <cstdint>
#include <deque>
#include <span>
#include <utility>

namespace strovik {

namespace json = boost::json;

void LegacyCodePattern::appendRemoved(std::string& out, std::string_view s) const {
    // A section sign is a lead byte, so a byte-wise search never starts a
    // match inside another code point: this is the code-point scan, faster.
    std::size_t i = 0;
    while (i < s.size()) {
        const void* hit = std::memchr(s.data() + i, kSectionSign[0], s.size() - i);
        if (hit == nullptr) break;
        std::size_t at = static_cast<std::size_t>(static_cast<const char*>(hit) - s.data());
        std::size_t len = matchAt(s.substr(at));
        if (len == 0) {
            out.append(s.data() + i, at + 1 - i);
            i = at + 1;
            continue;
        }
        out.append(s.data() + i, at - i);
        i = at + len;
    }
    out.append(s.data() + i, s.size() - i);
}

std::string LegacyCodePattern::removeAll(std::string_view s) const {
    std::string out;
    out.reserve(s.size());
    appendRemoved(out, s);
    return out;
}

std::string stripLegacyCodes(std::string_view s) { return legacyCodePattern.removeAll(s); }

std::string stripMotdCodes(std::string_view s, MotdDialect dialect) {
    return dialect == MotdDialect::bedrock ? bedrockCodePattern.removeAll(s) : legacyCodePattern.removeAll(s);
}

std::optional<char> colorNameToCode(std::string_view name) {
    static constexpr std::array<std::pair<std::string_view, char>, 16> table{{
        {"black", '0'},       {"dark_blue", '1'}, {"dark_green", '2'}, {"dark_aqua", '3'},
        {"dark_red", '4'},    {"dark_purple", '5'}, {"gold", '6'},     {"gray", '7'},
        {"dark_gray", '8'},   {"blue", '9'},      {"green", 'a'},      {"aqua", 'b'},
        {"red", 'c'},         {"light_purple", 'd'}, {"yellow", 'e'},  {"white", 'f'},
    }};
    // Unicode lower-casing can only reach these ASCII names from ASCII
    // letters and from the Kelvin sign, which lower-cases to "k".
    static constexpr std::string_view kelvin = "\xE2\x84\xAA";
    char buf[16];
    std::size_t n = 0;
    for (std::size_t i = 0; i < name.size();) {
        if (n == sizeof buf) return std::nullopt;
        unsigned char c = static_cast<unsigned char>(name[i]);
        if (c < 0x80) {
            buf[n++] = static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c);
            ++i;
        } else if (name.substr(i, kelvin.size()) == kelvin) {
            buf[n++] = 'k';
            i += kelvin.size();
        } else {
            return std::nullopt;
        }
    }
    std::string_view lower(buf, n);
    for (const auto& [colour, code] : table) {
        if (colour == lower) return code;
    }
    return std::nullopt;
}

namespace {

enum class Field { None, Text, Extra, Color, Bold, Italic, Underlined, Strikethrough, Obfuscated };

constexpr std::array<std::pair<std::string_view, Field>, 8> kFields{{
    {"text", Field::Text},
    {"extra", Field::Extra},
    {"color", Field::Color},
    {"bold", Field::Bold},
    {"italic", Field::Italic},
    {"underlined", Field::Underlined},
    {"strikethrough", Field::Strikethrough},
    {"obfuscated", Field::Obfuscated},
}};

Field fieldOf(std::string_view key) noexcept {
    for (const auto& [name, f] : kFields) {
        if (name == key) return f;
    }
    for (const auto& [name, f] : kFields) {
        if (equalFoldAscii(name, key)) return f;
    }
    return Field::None;
}

std::optional<bool>* flagOf(ChatComponent& c, Field f) noexcept {
    switch (f) {
        case Field::Bold: return &c.bold;
        case Field::Italic: return &c.italic;
        case Field::Underlined: return &c.underlined;
        case Field::Strikethrough: return &c.strikethrough;
        case Field::Obfuscated: return &c.obfuscated;
        default: return nullptr;
    }
}

struct Pending {
    const json::object* obj;
    ChatComponent* out;
};

// What a tree read has taken so far, checked before anything is built.
struct ReadBudget {
    std::size_t components = 1;  // the root
    std::size_t textBytes = 0;

    bool addComponents(std::size_t n) {
        if (n > kMaxMotdComponents - components) return false;
        components += n;
        return true;
    }
    // Sets `out` to the valid UTF-8 form of `s` when the total stays in bounds.
    bool takeText(std::string_view s, std::string& out) {
        // Mending never shrinks a text, so a text too long as sent is
        // refused before it is copied.
        if (s.size() > kMaxMotdTextBytes - textBytes) return false;
        out = toValidUtf8(s);
        if (out.size() > kMaxMotdTextBytes - textBytes) return false;
        textBytes += out.size();
        return true;
    }
};

using JsonValues = std::span<const json::value>;

JsonValues valuesOf(const json::array& arr) noexcept { return {arr.data(), arr.size()}; }

// Fills `children` from an "extra" list and then from `appended` (the rest
// of a description given as a list); object elements are queued for reading.
bool readChildren(JsonValues own, JsonValues appended, std::vector<ChatComponent>& children,
                  std::vector<Pending>& todo, ReadBudget& budget) {
    if (!budget.addComponents(own.size()) || !budget.addComponents(appended.size())) return false;
    children.assign(own.size() + appended.size(), ChatComponent{});
    for (std::size_t i = 0; i < children.size(); ++i) {
        const json::value& e = i < own.size() ? own[i] : appended[i - own.size()];
        if (e.is_object()) {
            todo.push_back({&e.get_object(), &children[i]});
        } else if (e.is_string()) {
            // Servers do send bare strings as children; they read as plain
            // text that inherits its parent's style.
            if (!budget.takeText(e.get_string(), children[i].text)) return false;
        } else if (!e.is_null()) {
            return false;
        }
    }
    return true;
}

// Reads one object's own fields; its children are queued, not read here.
// Keys apply in document order, so a later key for the same field wins.
bool readFields(const json::object& obj, ChatComponent& out, std::vector<Pending>& todo,
                std::deque<std::vector<ChatComponent>>& discarded, ReadBudget& budget, JsonValues appended = {}) {
    const json::array* extra = nullptr;
    bool extraSeen = false;
    for (const auto& kv : obj) {
        const Field f = fieldOf(kv.key());
        const json::value& v = kv.value();
        switch (f) {
            case Field::None:
                break;
            case Field::Text:
            case Field::Color:
                if (v.is_string() && f == Field::Text) {
                    if (!budget.takeText(v.get_string(), out.text)) return false;
                } else if (v.is_string()) {
                    out.color = toValidUtf8(v.get_string());
                } else if (!v.is_null()) {
                    return false;
                }
                break;
            case Field::Extra:
                if (!v.is_array() && !v.is_null()) return false;
                if (extraSeen && extra != nullptr) {
                    // An earlier list for the same field is still checked
                    // for wrong kinds, then dropped.
                    if (!readChildren(valuesOf(*extra), {}, discarded.emplace_back(), todo, budget)) return false;
                }
                extraSeen = true;
                extra = v.is_array() ? &v.get_array() : nullptr;
                break;
            default:
                // A flag of another kind than boolean is ignored, as the
                // game reads it: it cannot make the text unreadable.
                if (v.is_bool()) {
                    *flagOf(out, f) = v.get_bool();
                } else if (v.is_null()) {
                    flagOf(out, f)->reset();
                }
                break;
        }
    }
    return readChildren(extra != nullptr ? valuesOf(*extra) : JsonValues{}, appended, out.extra, todo, budget);
}

// The style in force at a point of a text.
struct TextStyle {
    char color = 0;             // code of a table colour, 'x' for `hex`, 0 for none
    std::array<char, 6> hex{};  // lower-case digits when color is 'x'
    std::uint8_t styles = 0;    // one bit per code of kStyleCodes

    bool operator==(const TextStyle&) const = default;
    bool plain() const noexcept { return color == 0 && styles == 0; }
    void setColor(char code) noexcept {
        color = code;
        hex = {};
    }
};

// The style codes in the order their codes and classes are written.
constexpr std::string_view kStyleCodes = "klmno";

constexpr std::uint8_t styleBit(char code) noexcept {
    return static_cast<std::uint8_t>(1u << kStyleCodes.find(code));
}

bool isHexDigit(char c) noexcept {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

char lowerAscii(char c) noexcept { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c; }

// "#RRGGBB" in either case, as lower-case digits.
std::optional<std::array<char, 6>> parseHexColor(std::string_view s) noexcept {
    if (s.size() != 7 || s[0] != '#') return std::nullopt;
    std::array<char, 6> hex{};
    for (std::size_t i = 0; i < hex.size(); ++i) {
        if (!isHexDigit(s[i + 1])) return std::nullopt;
        hex[i] = lowerAscii(s[i + 1]);
    }
    return hex;
}

void appendCode(std::string& out, char code) {
    out.append(kSectionSign);
    out.push_back(code);
}

// The codes that set `s` in a legacy text whose style so far is `prev`.
void appendStyleCodes(std::string& legacy, const TextStyle& s, const TextStyle& prev) {
    if (s.color != 0) {
        // A colour code clears the styles, so it comes first.
        appendCode(legacy, s.color);
        if (s.color == 'x') {
            for (char d : s.hex) appendCode(legacy, d);
        }
    } else if (prev.color != 0 || (prev.styles & ~s.styles) != 0) {
        appendCode(legacy, 'r');
    }
    for (char code : kStyleCodes) {
        if (s.styles & styleBit(code)) appendCode(legacy, code);
    }
}

// The style of a component from its parent's: "reset" clears the colour, a
// colour the game does not know leaves the parent's, and each flag that is
// set turns its style on or off.
TextStyle styleOf(const ChatComponent& c, TextStyle s) {
    if (!c.color.empty()) {
        if (equalFoldAscii(c.color, "reset")) {
            s.setColor(0);
        } else if (auto code = colorNameToCode(c.color)) {
            s.setColor(*code);
        } else if (auto hex = parseHexColor(c.color)) {
            s.color = 'x';
            s.hex = *hex;
        }
    }
    const std::pair<const std::optional<bool>*, char> flags[] = {
        {&c.obfuscated, 'k'}, {&c.bold, 'l'}, {&c.strikethrough, 'm'}, {&c.underlined, 'n'}, {&c.italic, 'o'}};
    for (const auto& [flag, code] : flags) {
        if (!flag->has_value()) continue;
        if (**flag) {
            s.styles |= styleBit(code);
        } else {
            s.styles &= static_cast<std::uint8_t>(~styleBit(code));
        }
    }
    return s;
}

}  // namespace

std::optional<ChatComponent> readChatComponent(const json::value& v) {
    ChatComponent root;
    // Children live in their parent's Extra, which is complete before any of
    // them is read, so the queued pointers stay valid.
    std::vector<Pending> todo;
    std::deque<std::vector<ChatComponent>> discarded;
    ReadBudget budget;
    if (const json::object* obj = v.if_object()) {
        todo.push_back({obj, &root});
    } else if (const json::array* list = v.if_array()) {
        // The game reads a list as its first element with the others
        // appended to that element's children.
        if (list->empty()) return std::nullopt;
        const JsonValues rest = valuesOf(*list).subspan(1);
        const json::value& first = list->front();
        if (const json::object* head = first.if_object()) {
            if (!readFields(*head, root, todo, discarded, budget, rest)) return std::nullopt;
        } else if (first.is_string()) {
            if (!budget.takeText(first.get_string(), root.text)) return std::nullopt;
            if (!readChildren({}, rest, root.extra, todo, budget)) return std::nullopt;
        } else {
            return std::nullopt;
        }
    } else {
        return std::nullopt;
    }
    while (!todo.empty()) {
        Pending p = todo.back();
        todo.pop_back();
        if (!readFields(*p.obj, *p.out, todo, discarded, budget)) return std::nullopt;
    }
    return root;
}

MotdTexts flattenChatComponent(const ChatComponent& c) {
    MotdTexts t;
    struct Item {
        const ChatComponent* c;
        TextStyle inherited;
    };
    std::vector<Item> stack{{&c, TextStyle{}}};
    TextStyle written;  // the style the legacy text has set so far
    while (!stack.empty()) {
        const Item it = stack.back();
        stack.pop_back();
        const TextStyle style = styleOf(*it.c, it.inherited);
        if (!it.c->text.empty()) {
            appendStyleCodes(t.legacy, style, written);
            written = style;
            legacyCodePattern.appendRemoved(t.plain, it.c->text);
            t.legacy.append(it.c->text);
        }
        for (auto child = it.c->extra.rbegin(); child != it.c->extra.rend(); ++child) {
            stack.push_back({&*child, style});
        }
    }
    return t;
}

namespace {

// The start of valid UTF-8 text of at most `cap` bytes, ending at the start of a code point.
std::string_view cutText(std::string_view s, std::size_t cap) {
    if (s.size() <= cap) return s;
    std::size_t n = cap;
    while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
    return s.substr(0, n);
}

void cutText(std::string& s, std::size_t cap) { s.resize(cutText(std::string_view(s), cap).size()); }

void cutLegacy(std::string& s, std::size_t cap) { s.resize(cutLegacyText(s, cap).size()); }

}  // namespace

std::string_view cutLegacyText(std::string_view s, std::size_t cap) {
    if (s.size() <= cap) return s;
    s = cutText(s, cap);
    if (s.ends_with(kSectionSign)) s.remove_suffix(kSectionSign.size());
    return s;
}

namespace {

MotdTexts capped(MotdTexts t) {
    cutText(t.plain, kMaxMotdFieldBytes);
    cutLegacy(t.legacy, kMaxMotdFieldBytes);
    return t;
}

}  // namespace

MotdTexts parseMotd(const json::value* desc) {
    if (desc != nullptr && (desc->is_object() || desc->is_array())) {
        auto tree = readChatComponent(*desc);
        if (!tree) return {std::string(kInvalidMotd), std::string(kInvalidMotd)};
        return capped(flattenChatComponent(*tree));
    }
    if (desc != nullptr && desc->is_string()) {
        std::string s = toValidUtf8(desc->get_string());
        return capped({stripLegacyCodes(s), std::move(s)});
    }
    return {std::string(kUnknownMotd), std::string(kUnknownMotd)};
}

namespace {

void appendEscaped(std::string& out, char32_t r) {
    switch (r) {
        case '&': out.append("&amp;"); break;
        case '\'': out.append("&#39;"); break;
        case '<': out.append("&lt;"); break;
        case '>': out.append("&gt;"); break;
        case '"': out.append("&#34;"); break;
        default: appendRune(out, r); break;
    }
}

constexpr std::string_view kSpanClose = "</span>";

// An ASCII byte that appendEscaped writes as itself (a line break is "<br>").
constexpr bool plainHtmlByte(char c) noexcept {
    const auto b = static_cast<unsigned char>(c);
    return b < 0x80 && c != '\n' && c != '&' && c != '\'' && c != '<' && c != '>' && c != '"';
}

// The effect of the code `code`, whose section sign ends at legacy[i], on
// `style`. Java's §x takes the six digit codes after it when all are there
// (and moves `i` past them); alone it is an unknown code.
void applyCode(TextStyle& style, char32_t code, std::string_view legacy, std::size_t& i, MotdDialect dialect) {
    if (code >= 0x80) return;
    const char c = lowerAscii(static_cast<char>(code));
    const bool bedrock = dialect == MotdDialect::bedrock;
    if (c == 'r') {
        style = TextStyle{};
    } else if (bedrock ? bedrockCodePattern.isCodeChar(c) && (c < 'k' || c > 'o' || c == 'm' || c == 'n')
                       : (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) {
        style = TextStyle{};
        style.color = c;
    } else if (c >= 'k' && c <= 'o') {
        style.styles |= styleBit(c);
    } else if (c == 'x' && !bedrock) {
        std::array<char, 6> hex{};
        for (std::size_t k = 0; k < hex.size(); ++k) {
            const std::size_t at = i + 3 * k;
            if (at + 3 > legacy.size() || legacy.substr(at, 2) != kSectionSign || !isHexDigit(legacy[at + 2])) return;
            hex[k] = lowerAscii(legacy[at + 2]);
        }
        style = TextStyle{};
        style.color = 'x';
        style.hex = hex;
        i += 3 * hex.size();
    }
}

void appendOpenTag(std::string& out, const TextStyle& s) {
    out.append("<span class=\"");
    bool first = true;
    auto add = [&](char code) {
        out.append(first ? "mc-" : " mc-");
        out.push_back(code);
        first = false;
    };
    if (s.color != 0) add(s.color);
    for (char code : kStyleCodes) {
        if (s.styles & styleBit(code)) add(code);
    }
    out.push_back('"');
    if (s.color == 'x') {
        out.append(" style=\"color:#");
        out.append(s.hex.data(), s.hex.size());
        out.push_back('"');
    }
    out.push_back('>');
}

}  // namespace

std::string motdToHtml(std::string_view legacy, MotdDialect dialect) {
    std::string out;
    if (legacy.empty()) return out;
    out.reserve(std::min(legacy.size() + legacy.size() / 2, kMaxMotdHtmlBytes));
    TextStyle style;  // in force at this point of the text
    std::optional<TextStyle> open;  // the style of the open span
    std::size_t i = 0;
    while (i < legacy.size()) {
        // A run of ASCII characters that need no escape, in the style of the
        // span already open (or unstyled with none open), goes in whole: the
        // bytes the piece-by-piece path below would write one at a time, cut
        // at the same place.
        if (open ? *open == style : style.plain()) {
            std::size_t end = i;
            while (end < legacy.size() && plainHtmlByte(legacy[end])) ++end;
            if (end > i) {
                const std::size_t kept = out.size() + (open ? kSpanClose.size() : 0);
                const std::size_t take = std::min(end - i, kMaxMotdHtmlBytes > kept ? kMaxMotdHtmlBytes - kept : 0);
                out.append(legacy.substr(i, take));
                i += take;
                if (i < end) break;
                continue;
            }
        }
        const char32_t r = decodeRune(legacy, i);
        if (r == 0xA7 && i < legacy.size()) {
            // Codes write nothing themselves: a span opens only for text.
            applyCode(style, decodeRune(legacy, i), legacy, i, dialect);
            continue;
        }
        // Each piece (a span change with one code point) goes in whole or
        // the output ends before it, always with room to close its span.
        const std::size_t mark = out.size();
        const std::optional<TextStyle> wasOpen = open;
        if (open && *open != style) {
            out.append(kSpanClose);
            open.reset();
        }
        if (!open && !style.plain()) {
            appendOpenTag(out, style);
            open = style;
        }
        if (r == '\n') {
            out.append("<br>");
        } else {
            appendEscaped(out, r);
        }
        if (out.size() + (open ? kSpanClose.size() : 0) > kMaxMotdHtmlBytes) {
            out.resize(mark);
            open = wasOpen;
            break;
        }
    }
    if (open) out.append(kSpanClose);
    return out;
}

}  // namespace strovik
