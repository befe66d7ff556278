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

// Which game's code table a legacy text follows. Java Edition: colours 0-9
// and a-f, styles k-o, reset r, and the hexadecimal form §x§R§R§G§G§B§B.
// Bedrock Edition adds colours g-j, m, n, p, q and s-v (so §m and §n are
// colours there, not strikethrough and underline), and has the styles k, l, o.
enum class MotdDialect { java, bedrock };

// The formatting-code pattern of a dialect: a section sign followed by one
// of its code characters (either case). Java's pattern is 0-9, a-f, k-o, r;
// Bedrock's is 0-9, a-v. It is a constant, so every thread can match with it
// without any set-up or locking.
class LegacyCodePattern {
public:
    explicit constexpr LegacyCodePattern(MotdDialect dialect) noexcept : dialect_(dialect) {}

    constexpr bool isCodeChar(unsigned char c) const noexcept {
        if (c >= '0' && c <= '9') return true;
        c = static_cast<unsigned char>(c | 0x20);  // fold ASCII letters to lower case
        if (dialect_ == MotdDialect::bedrock) return c >= 'a' && c <= 'v';
        return (c >= 'a' && c <= 'f') || (c >= 'k' && c <= 'o') || c == 'r';
    }
    // Length of the match at the start of `s` (3 bytes), or 0.
    constexpr std::size_t matchAt(std::string_view s) const noexcept {
        return s.size() >= 3 && s.substr(0, 2) == kSectionSign && isCodeChar(static_cast<unsigned char>(s[2])) ? 3
                                                                                                              : 0;
    }
    // `s` with every match removed in one left-to-right pass.
    std::string removeAll(std::string_view s) const;
    void appendRemoved(std::string& out, std::string_view s) const;

private:
    MotdDialect dialect_;
};

inline constexpr LegacyCodePattern legacyCodePattern{MotdDialect::java};
inline constexpr LegacyCodePattern bedrockCodePattern{MotdDialect::bedrock};

// `s` without the codes of Java Edition, or of the given dialect.
std::string stripLegacyCodes(std::string_view s);
std::string stripMotdCodes(std::string_view s, MotdDialect dialect);

// The legacy code character of a colour name (any letter case), if any.
std::optional<char> colorNameToCode(std::string_view name);

// One node of a chat component tree. A child inherits its parent's colour
// and styles; an unset flag inherits, false turns a style off.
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

// Reads a JSON object, or a list whose first element is the parent and the
// rest its further children, as a component tree without recursion; fails
// when a known key holds a value of the wrong kind, or past
// kMaxMotdComponents or kMaxMotdTextBytes. Other values fail too.
std::optional<ChatComponent> readChatComponent(const boost::json::value& v);

struct MotdTexts {
    std::string plain;
    std::string legacy;
};

// The texts in pre-order. Each non-empty text is preceded in `legacy` by the
// codes of the style in force: its colour (a name of the table, or "#rrggbb"
// as §x and six digit codes) then its styles in code order; where neither
// colour nor style carries over, §r goes first. Iterative, whatever the depth.
MotdTexts flattenChatComponent(const ChatComponent& c);

// The start of a legacy text of at most `cap` bytes: cut at the start of a
// code point, and without a section sign whose code character was cut off,
// so that the cut adds no sign the text did not show.
std::string_view cutLegacyText(std::string_view s, std::size_t cap = kMaxMotdFieldBytes);

// `desc` is the description value of a status document, null when absent.
// Each text is cut to kMaxMotdFieldBytes.
MotdTexts parseMotd(const boost::json::value* desc);

// The HTML fragment of a legacy text, formatted as the game does: a colour
// code resets the styles in force, a style code adds to them, §r resets all,
// other codes change nothing. Each run of text in one style is one
// <span class="mc-C mc-S ..."> (colour first, then the styles in code order;
// a hexadecimal colour is class mc-x with style="color:#rrggbb"); unstyled
// text has no span. Holds only those tags, </span>, <br> and escaped text,
// cut before kMaxMotdHtmlBytes at a whole piece with its span closed.
std::string motdToHtml(std::string_view legacy, MotdDialect dialect = MotdDialect::java);

}  // namespace strovik
