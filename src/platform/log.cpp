/*
 * Builds log lines in memory and sends them to standard error with the write system call, past the
 * stdio buffers. logLine takes the local time, has formatLogLine build the complete line, then
 * writes it; fatal goes through logLine before ending the process. appendJsonString stands apart:
 * it only appends to the caller's string, and asks utf8SequenceLength which high bytes may pass
 * unescaped.
 */
#include "platform/log.hpp"

#include <unistd.h>

#include <cstdlib>

namespace strovik {

std::string formatLogLine(const std::tm& local, std::string_view message) {
    char stamp[32];
    std::size_t n = std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &local);
    // Only one line feed comes off: "a\n\n" is logged as "a\x0a" and the line feed added at the
    // end.
    if (!message.empty() && message.back() == '\n') message.remove_suffix(1);
    std::string line;
    line.reserve(n + message.size() + 1);
    line.append(stamp, n);
    static constexpr char kHex[] = "0123456789abcdef";
    for (char ch : message) {
        const auto c = static_cast<unsigned char>(ch);
        if (c < 0x20 || c == 0x7f) {
            const char esc[] = {'\\', 'x', kHex[c >> 4], kHex[c & 0xf]};
            line.append(esc, sizeof esc);
        } else {
            line.push_back(ch);
        }
    }
    line.push_back('\n');
    return line;
}

namespace {

// The length of the valid UTF-8 sequence at the start of `s`, 0 when there
// is none (overlong forms, surrogates and code points past U+10FFFF are not).
std::size_t utf8SequenceLength(std::string_view s) {
    const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    const unsigned char c = b(0);
    std::size_t n = 0;
    // Bounds of the second byte, narrowed for some lead bytes: 0xE0 0x80 would be overlong, so
    // 0xE0 needs at least 0xA0, and 0xED stops at 0x9F, just before the surrogates.
    unsigned char lo = 0x80, hi = 0xbf;
    if (c >= 0xc2 && c <= 0xdf) n = 2;
    else if (c >= 0xe0 && c <= 0xef) {
        n = 3;
        if (c == 0xe0) lo = 0xa0;
        if (c == 0xed) hi = 0x9f;
    } else if (c >= 0xf0 && c <= 0xf4) {
        n = 4;
        if (c == 0xf0) lo = 0x90;
        if (c == 0xf4) hi = 0x8f;
    } else {
        return 0;
    }
    // The size is tested first, since b(1) would read past a sequence cut short.
    if (s.size() < n || b(1) < lo || b(1) > hi) return 0;
    for (std::size_t i = 2; i < n; ++i) {
        if (b(i) < 0x80 || b(i) > 0xbf) return 0;
    }
    return n;
}

}  // namespace

void appendJsonString(std::string& out, std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    out.push_back('"');
    for (std::size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c == '"' || c == '\\') {
            out.push_back('\\');
            out.push_back(static_cast<char>(c));
            ++i;
        } else if (c >= 0x20 && c < 0x7f) {
            out.push_back(static_cast<char>(c));
            ++i;
        } else if (std::size_t n = c >= 0x80 ? utf8SequenceLength(text.substr(i)) : 0; n > 0) {
            out.append(text.substr(i, n));
            i += n;
        } else {
            const char esc[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xf]};
            out.append(esc, sizeof esc);
            ++i;
        }
    }
    out.push_back('"');
}

void logLine(std::string_view message) {
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    const std::string line = formatLogLine(local, message);
    const char* p = line.data();
    std::size_t left = line.size();
    while (left > 0) {
        // A short write goes on where it stopped; an error drops the rest of the line.
        ssize_t w = ::write(STDERR_FILENO, p, left);
        if (w <= 0) break;
        p += w;
        left -= static_cast<std::size_t>(w);
    }
}

void fatal(std::string_view message) {
    logLine(message);
    // Runs no atexit handlers or static destructors and flushes no stdio buffers; the line needs
    // none, having gone straight to write.
    std::_Exit(1);
}

}  // namespace strovik
