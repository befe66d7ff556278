#include "platform/log.hpp"

#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <string>

namespace strovik {

void logLine(std::string_view message) {
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char stamp[32];
    std::size_t n = std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &local);
    std::string line;
    line.reserve(n + message.size() + 1);
    line.append(stamp, n).append(message);
    if (line.empty() || line.back() != '\n') line.push_back('\n');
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
