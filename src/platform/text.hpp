// UTF-8 text helpers shared by the records, the intake and the renderers.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace strovik {

inline constexpr char32_t kReplacementChar = 0xFFFD;

// Decodes one code point at s[i]; an invalid sequence yields U+FFFD and
// advances by one byte.
char32_t decodeRune(std::string_view s, std::size_t& i);
void appendRune(std::string& out, char32_t r);

// Each invalid sequence replaced by U+FFFD.
std::string toValidUtf8(std::string_view s);
bool isValidUtf8(std::string_view s);

// Unicode white space (as in the usual TrimSpace): ASCII blanks, U+0085, U+00A0, Zs, U+2028/9.
bool isUnicodeSpace(char32_t r);
std::string_view trimSpace(std::string_view s);

// ASCII letters compared without regard to case; other bytes exactly.
bool equalFoldAscii(std::string_view a, std::string_view b) noexcept;

// Percent-decodes a URL path; a malformed escape gives nothing.
std::optional<std::string> percentDecode(std::string_view s);

// Escapes every byte but the unreserved characters (A-Z a-z 0-9 - . _ ~)
// and those in `keep`, so that one decoding gives the text back.
std::string percentEncode(std::string_view s, std::string_view keep = {});

// The same, except that a "%" starting a valid escape stays, so a text that
// is already encoded comes back unchanged.
std::string percentEncodeKeepingEscapes(std::string_view s, std::string_view keep);

// The five characters that could end an attribute or start markup, as
// entities; every other byte as it is.
std::string htmlEscape(std::string_view s);

// Simple Unicode lower-case mapping, code point by code point.
std::string toLowerUnicode(std::string_view s);

// Without the spaces and tabs around it (HTTP's optional white space).
std::string_view trimOws(std::string_view s);

}  // namespace strovik
