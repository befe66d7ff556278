#include "game/motd.hpp"

#include "platform/text.hpp"

#include <boost/json/value.hpp>

#include <algorithm>
#include <array>
#include <cstring>
#include <deque>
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

// Fills `children` from an "extra" list; object elements are queued for reading.
bool readExtra(const json::array& arr, std::vector<ChatComponent>& children, std::vector<Pending>& todo,
               ReadBudget& budget) {
    if (!budget.addComponents(arr.size())) return false;
    children.assign(arr.size(), ChatComponent{});
    for (std::size_t i = 0; i < arr.size(); ++i) {
        const json::value& e = arr[i];
        if (e.is_object()) {
            todo.push_back({&e.get_object(), &children[i]});
        } else if (e.is_string()) {
            // Servers do send bare strings as children; they read as plain
            // text that inherits its parent's colour.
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
                std::deque<std::vector<ChatComponent>>& discarded, ReadBudget& budget) {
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
                    if (!readExtra(*extra, discarded.emplace_back(), todo, budget)) return false;
                }
                extraSeen = true;
                extra = v.is_array() ? &v.get_array() : nullptr;
                break;
            default:
                // A flag of another kind than boolean is ignored: the flags
                // produce no output, so it cannot make the text unreadable.
                if (v.is_bool()) {
                    *flagOf(out, f) = v.get_bool();
                } else if (v.is_null()) {
                    flagOf(out, f)->reset();
                }
                break;
        }
    }
    if (extra != nullptr) return readExtra(*extra, out.extra, todo, budget);
    out.extra.clear();
    return true;
}

}  // namespace

std::optional<ChatComponent> readChatComponent(const json::value& v) {
    if (!v.is_object()) return std::nullopt;
    ChatComponent root;
    // Children live in their parent's Extra, which is complete before any of
    // them is read, so the queued pointers stay valid.
    std::vector<Pending> todo{{&v.get_object(), &root}};
    std::deque<std::vector<ChatComponent>> discarded;
    ReadBudget budget;
    while (!todo.empty()) {
        Pending p = todo.back();
        todo.pop_back();
        if (!readFields(*p.obj, *p.out, todo, discarded, budget)) return std::nullopt;
    }
    return root;
}

void flattenComponent(const ChatComponent& c, std::string_view inheritedColor, std::string& plain,
                      std::string& legacy) {
    struct Item {
        const ChatComponent* c;
        std::string_view color;
    };
    std::vector<Item> stack{{&c, inheritedColor}};
    while (!stack.empty()) {
        Item it = stack.back();
        stack.pop_back();
        const std::string_view color = it.c->color.empty() ? it.color : std::string_view(it.c->color);
        if (!it.c->text.empty()) {
            if (auto code = colorNameToCode(color)) {
                legacy.append(kSectionSign);
                legacy.push_back(*code);
            }
            legacyCodePattern.appendRemoved(plain, it.c->text);
            legacy.append(it.c->text);
        }
        for (auto child = it.c->extra.rbegin(); child != it.c->extra.rend(); ++child) {
            stack.push_back({&*child, color});
        }
    }
}

MotdTexts flattenChatComponent(const ChatComponent& c) {
    MotdTexts t;
    flattenComponent(c, "", t.plain, t.legacy);
    return t;
}

namespace {

// Cuts valid UTF-8 text to at most `cap` bytes, at the start of a code point.
void cutText(std::string& s, std::size_t cap) {
    if (s.size() <= cap) return;
    std::size_t n = cap;
    while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
    s.resize(n);
}

// As cutText, and a section sign whose code character was cut off goes too,
// so that the cut adds no sign the text did not show.
void cutLegacy(std::string& s, std::size_t cap) {
    if (s.size() <= cap) return;
    cutText(s, cap);
    if (s.ends_with(kSectionSign)) s.resize(s.size() - kSectionSign.size());
}

MotdTexts capped(MotdTexts t) {
    cutText(t.plain, kMaxMotdFieldBytes);
    cutLegacy(t.legacy, kMaxMotdFieldBytes);
    return t;
}

}  // namespace

MotdTexts parseMotd(const json::value* desc) {
    if (desc != nullptr && desc->is_object()) {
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

}  // namespace

std::string motdToHtml(std::string_view legacy) {
    std::string out;
    if (legacy.empty()) return out;
    out.reserve(std::min(legacy.size() + legacy.size() / 2, kMaxMotdHtmlBytes));
    bool openSpan = false;
    std::size_t i = 0;
    while (i < legacy.size()) {
        // Each piece (a tag, an entity, a code point) goes in whole or the
        // output ends before it, always with room to close an open span.
        const std::size_t mark = out.size();
        const bool wasOpen = openSpan;
        const char32_t r = decodeRune(legacy, i);
        if (r == 0xA7 && i < legacy.size()) {
            const char32_t code = decodeRune(legacy, i);
            if (openSpan) out.append(kSpanClose);
            openSpan = false;
            if (code != 'r' && code != 'R') {
                // The code character is escaped like text: a quote or an
                // angle bracket cannot end the attribute or the tag.
                out.append("<span class=\"mc-");
                appendEscaped(out, code);
                out.append("\">");
                openSpan = true;
            }
        } else if (r == '\n') {
            out.append("<br>");
        } else {
            appendEscaped(out, r);
        }
        if (out.size() + (openSpan ? kSpanClose.size() : 0) > kMaxMotdHtmlBytes) {
            out.resize(mark);
            openSpan = wasOpen;
            break;
        }
    }
    if (openSpan) out.append(kSpanClose);
    return out;
}

}  // namespace strovik
