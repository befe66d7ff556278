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

inline constexpr LegacyCodePattern legacyCodeRegex{};

std::string stripLegacyCodes(std::string_view s);

// The legacy code character of a colour name (any letter case), if any.
std::optional<char> colorNameToCode(std::string_view name);

// One node of a chat component tree. The style flags are kept as read but
// never produce output.
struct chatComponent {
    std::string Text;
    std::vector<chatComponent> Extra;
    std::string Color;
    std::optional<bool> Bold;
    std::optional<bool> Italic;
    std::optional<bool> Underlined;
    std::optional<bool> Strikethrough;
    std::optional<bool> Obfuscated;
};

// Reads a JSON object as a component tree without recursion; fails when a
// known key holds a value of the wrong kind. Non-objects fail too.
std::optional<chatComponent> readChatComponent(const boost::json::value& v);

// Appends the subtree's texts in pre-order, each non-empty text preceded by
// the code of its effective colour in `legacy`. Iterative, whatever the depth.
void flattenComponent(const chatComponent& c, std::string_view inheritedColor, std::string& plain,
                      std::string& legacy);

struct MotdTexts {
    std::string plain;
    std::string legacy;
};

MotdTexts flattenChatComponent(const chatComponent& c);

// `desc` is the description value of a status document, null when absent.
MotdTexts parseMotd(const boost::json::value* desc);

std::string motdToHTML(std::string_view legacy);

}  // namespace strovik
