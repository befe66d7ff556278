#include "platform/log.hpp"

#include <unistd.h>

#include <cstdlib>

namespace strovik {

std::string formatLogLine(const std::tm& local, std::string_view message) {
    char stamp[32];
    std::size_t n = std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &local);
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

void logLine(std::string_view message) {
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    const std::string line = formatLogLine(local, message);
    const char* p = line.data();
    std::size_t left = line.size();
    while (left > 0) {
        ssize_t w = ::write(STDERR_FILENO, p, left);
        if (w <= 0) break;
        p += w;
        left -= static_cast<std::size_t>(w);
    }
}

void fatal(std::string_view message) {
    logLine(message);
    std::_Exit(1);
}

}  // namespace strovik
