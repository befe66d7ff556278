/*
 * Decodes, checks, trims, folds and escapes text. Validation, repair, trimming and Unicode
 * lower-casing all walk the text with decodeRune, and appendRune writes code points back. An
 * invalid sequence yields U+FFFD and moves on by one byte, so these loops end on any input and
 * need no error path. The percent, HTML and ASCII helpers work on single bytes instead and do not
 * check that the text is UTF-8.
 */
#include "platform/text.hpp"

#include <clocale>
#include <cwctype>
#include <locale.h>

namespace strovik {

// The caller must ensure i < s.size(). The lead byte gives the length and the top bits, and each
// further byte adds six: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
char32_t decodeRune(std::string_view s, std::size_t& i) {
    auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char c = b(i);
    if (c < 0x80) {
        ++i;
        return c;
    }
    std::size_t need;
    char32_t r, min;
    // C0 and C1 could only start overlong forms, F5 and above would exceed U+10FFFF, and 80 to BF
    // cannot start a character; all of them fall to the last branch.
    if (c >= 0xC2 && c <= 0xDF) {
        need = 1; r = c & 0x1F; min = 0x80;
    } else if (c >= 0xE0 && c <= 0xEF) {
        need = 2; r = c & 0x0F; min = 0x800;
    } else if (c >= 0xF0 && c <= 0xF4) {
        need = 3; r = c & 0x07; min = 0x10000;
    } else {
        ++i;
        return kReplacementChar;
    }
    // i + need is the index of the last byte wanted. A text cut off after E2 82 gives two U+FFFD,
    // one for each byte.
    if (i + need >= s.size()) {
        ++i;
        return kReplacementChar;
    }
    for (std::size_t k = 1; k <= need; ++k) {
        unsigned char cc = b(i + k);
        if ((cc & 0xC0) != 0x80) {
            ++i;
            return kReplacementChar;
        }
        r = (r << 6) | (cc & 0x3F);
    }
    // `min` rejects overlong forms: E0 80 80 decodes to 0, below 0x800. Surrogates and values
    // above U+10FFFF are not valid in UTF-8 either.
    if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) {
        ++i;
        return kReplacementChar;
    }
    i += need + 1;
    return r;
}

void appendRune(std::string& out, char32_t r) {
    // Replacing what UTF-8 cannot express keeps the appended bytes valid for any value of r.
    if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = kReplacementChar;
    if (r < 0x80) {
        out.push_back(static_cast<char>(r));
    } else if (r < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (r >> 6)));
        out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
    } else if (r < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (r >> 12)));
        out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (r >> 18)));
        out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
    }
}

bool isValidUtf8(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
        if (static_cast<unsigned char>(s[i]) < 0x80) {
            ++i;
            continue;
        }
        std::size_t start = i;
        char32_t r = decodeRune(s, i);
        // A real U+FFFD in the text is valid. It moves i by three bytes, whereas a decoding error
        // moves it by one.
        if (r == kReplacementChar && !(i - start == 3 && s.substr(start, 3) == "\xEF\xBF\xBD")) return false;
    }
    return true;
}

std::string toValidUtf8(std::string_view s) {
    if (isValidUtf8(s)) return std::string(s);
    std::string out;
    // A replaced byte grows to three, so the result can be longer than the input.
    out.reserve(s.size() + 8);
    for (std::size_t i = 0; i < s.size();) appendRune(out, decodeRune(s, i));
    return out;
}

bool isUnicodeSpace(char32_t r) {
    switch (r) {
        case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
        case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
            return true;
        default:
            // U+200B, the zero width space, lies just past this range and is not trimmed.
            return r >= 0x2000 && r <= 0x200A;
    }
}

std::string_view trimSpace(std::string_view s) {
    // Leading.
    std::size_t i = 0;
    while (i < s.size()) {
        std::size_t j = i;
        char32_t r = decodeRune(s, j);
        if (!isUnicodeSpace(r)) break;
        i = j;
    }
    s.remove_prefix(i);
    // Trailing: step back over one code point at a time.
    while (!s.empty()) {
        // Goes back over at most three continuation bytes to a possible lead byte. In "a" C2 A0,
        // start moves from 2 to 1, the pair decodes to U+00A0 and both bytes are removed.
        std::size_t start = s.size() - 1;
        while (start > 0 && s.size() - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
        std::size_t j = start;
        char32_t r = decodeRune(s, j);
        // If decoding stops before the end, the tail is not one whole character, so trimming ends
        // there and invalid bytes are kept.
        if (j != s.size() || !isUnicodeSpace(r)) break;
        s.remove_suffix(s.size() - start);
    }
    return s;
}

namespace {
// Made once, on first use, and never freed; the process-wide locale stays untouched. If the system
// lacks C.UTF-8 the result is null, and toLowerUnicode then folds only ASCII letters.
locale_t utf8Locale() {
    static locale_t loc = [] {
        locale_t l = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
        return l;
    }();
    return loc;
}
}  // namespace

// Invalid bytes come out as U+FFFD, so different invalid inputs can give the same result.
std::string toLowerUnicode(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    locale_t loc = utf8Locale();
    for (std::size_t i = 0; i < s.size();) {
        char32_t r = decodeRune(s, i);
        if (r < 0x80) {
            if (r >= 'A' && r <= 'Z') r += 'a' - 'A';
        } else if (loc != static_cast<locale_t>(0)) {
            r = static_cast<char32_t>(towlower_l(static_cast<wint_t>(r), loc));
        }
        appendRune(out, r);
    }
    return out;
}

// Bytes from 0x80 up must be identical, so "É" and "é" differ.
bool equalFoldAscii(std::string_view a, std::string_view b) noexcept {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
        if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x + 32);
        if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y + 32);
        if (x != y) return false;
    }
    return true;
}

namespace {
int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}
}  // namespace

std::optional<std::string> percentDecode(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '%') {
            out.push_back(s[i]);
            continue;
        }
        // Both digits must be there: "%41" passes with 2 < 3, while "%4" fails with 2 >= 2.
        if (i + 2 >= s.size()) return std::nullopt;
        const int hi = hexValue(s[i + 1]), lo = hexValue(s[i + 2]);
        if (hi < 0 || lo < 0) return std::nullopt;
        // "%41" gives 4 * 16 + 1 = 65, "A". Decoding is a single pass, so "%2541" becomes "%41".
        // Any byte can result, including NUL.
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
    }
    return out;
}

namespace {

bool isHexDigit(char c) noexcept {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Works byte by byte, so "é" becomes "%C3%A9". The unsigned byte matters, because a negative char
// would index outside `hex`.
std::string percentEncodeWith(std::string_view s, std::string_view keep, bool keepEscapes) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                           c == '.' || c == '_' || c == '~' || keep.find(static_cast<char>(c)) != std::string_view::npos;
        // Only the "%" needs this exception, as the two digits after it are plain anyway. Without
        // keepEscapes, "%41" becomes "%2541".
        const bool escape =
            keepEscapes && c == '%' && i + 2 < s.size() && isHexDigit(s[i + 1]) && isHexDigit(s[i + 2]);
        if (plain || escape) {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 0xF]);
        }
    }
    return out;
}

}  // namespace

std::string percentEncode(std::string_view s, std::string_view keep) { return percentEncodeWith(s, keep, false); }

std::string percentEncodeKeepingEscapes(std::string_view s, std::string_view keep) {
    return percentEncodeWith(s, keep, true);
}

// Text that is already escaped is escaped again, "&amp;" to "&amp;amp;", so apply it exactly once.
std::string htmlEscape(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (char c : s) {
        switch (c) {
            case '&': out.append("&amp;"); break;
            case '<': out.append("&lt;"); break;
            case '>': out.append("&gt;"); break;
            case '"': out.append("&#34;"); break;
            case '\'': out.append("&#39;"); break;
            default: out.push_back(c); break;
        }
    }
    return out;
}

// The result is a view into the caller's text and lives no longer than that; blank input gives an
// empty view.
std::string_view trimOws(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

}  // namespace strovik
