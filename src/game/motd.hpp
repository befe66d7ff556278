// Message-of-the-day rendering: a server's description, a plain string or a
// chat component tree, turned into plain text, legacy section-sign text and
// an HTML fragment.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace boost::json {
class value;
}

namespace strovik {

inline constexpr std::string_view kSectionSign = "\xC2\xA7";
inline constexpr std::string_view kInvalidMotd = "<invalid motd>";
inline constexpr std::string_view kUnknownMotd = "<unknown motd>";

// Bounds on a component tree while it is read. A status reply of 4 MiB can
// hold over a million empty children (about 3 bytes each in the JSON, near
// a hundred as components); real descriptions have tens of components and a
// few hundred bytes of text. A tree past either bound reads as kInvalidMotd,
// and the read stops as soon as it is known.
inline constexpr std::size_t kMaxMotdComponents = 4096;
inline constexpr std::size_t kMaxMotdTextBytes = 64 * 1024;

// Bounds on each rendered text, so that an MOTD cannot multiply itself into
// the answer (every "<" is four bytes of HTML, and more once the answer
// escapes it again). Longer texts are cut on a code-point boundary. The HTML
// bound is five times the other: a legacy text within its bound that has no
// codes renders whole even at the widest escape ("'" becomes "&#39;").
inline constexpr std::size_t kMaxMotdFieldBytes = 64 * 1024;
inline constexpr std::size_t kMaxMotdHtmlBytes = 5 * kMaxMotdFieldBytes;

// The legacy formatting-code pattern: a section sign followed by one of
// 0-9, a-f, k-o, r (either case). It is a constant, so every thread can match
// with it without any set-up or locking.
class LegacyCodePattern {
public:
    static constexpr bool isCodeChar(unsigned char c) noexcept {
        if (c >= '0' && c <= '9') return true;
        c = static_cast<unsigned char>(c | 0x20);  // fold ASCII letters to lower case
        return (c >= 'a' && c <= 'f') || (c >= 'k' && c <= 'o') || c == 'r';
    }
    // Length of the match at the start of `s` (3 bytes), or 0.
    static constexpr std::size_t matchAt(std::string_view s) noexcept {
        return s.size() >= 3 && s.substr(0, 2) == kSectionSign && isCodeChar(static_cast<unsigned char>(s[2])) ? 3
                                                                                                              : 0;
    }
    // `s` with every match removed in one left-to-right pass.
    std::string removeAll(std::string_view s) const;
    void appendRemoved(std::string& out, std::string_view s) const;
};

inline constexpr LegacyCodePattern legacyCodePattern{};

std::string stripLegacyCodes(std::string_view s);

// The legacy code character of a colour name (any letter case), if any.
std::optional<char> colorNameToCode(std::string_view name);

// One node of a chat component tree. The style flags are kept as read but
// never produce output.
struct ChatComponent {
    std::string text;
    std::vector<ChatComponent> extra;
    std::string color;
    std::optional<bool> bold;
    std::optional<bool> italic;
    std::optional<bool> underlined;
    std::optional<bool> strikethrough;
    std::optional<bool> obfuscated;
};

// Reads a JSON object as a component tree without recursion; fails when a
// known key holds a value of the wrong kind, or past kMaxMotdComponents or
// kMaxMotdTextBytes. Non-objects fail too.
std::optional<ChatComponent> readChatComponent(const boost::json::value& v);

// Appends the subtree's texts in pre-order, each non-empty text preceded by
// the code of its effective colour in `legacy`. Iterative, whatever the depth.
void flattenComponent(const ChatComponent& c, std::string_view inheritedColor, std::string& plain,
                      std::string& legacy);

struct MotdTexts {
    std::string plain;
    std::string legacy;
};

MotdTexts flattenChatComponent(const ChatComponent& c);

// `desc` is the description value of a status document, null when absent.
// Each text is cut to kMaxMotdFieldBytes.
MotdTexts parseMotd(const boost::json::value* desc);

// The HTML fragment of a legacy text: only <span class="mc-X"> tags (the
// code character HTML-escaped), </span>, <br> and escaped text, cut before
// kMaxMotdHtmlBytes at a whole piece with its span closed.
std::string motdToHtml(std::string_view legacy);

}  // namespace strovik
