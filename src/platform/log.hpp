// The one log line format: "YYYY/MM/DD HH:MM:SS message\n" on stderr, local
// time, written with a single write so concurrent lines never interleave.
#pragma once

#include <fmt/format.h>

#include <ctime>
#include <string>
#include <string_view>

namespace strovik {

// The whole line for a message logged at `local`. Messages carry outside text
// (request addresses, peer errors), so every control byte (below 0x20, and
// 0x7F) is written as \xNN: a caller cannot start a forged line of its own.
// Only a final line feed of the message stays as it is, and one is added when
// it is missing.
std::string formatLogLine(const std::tm& local, std::string_view message);

// `text` as a JSON string, quotes included, for lines other tools parse.
// Like formatLogLine, every control byte is escaped, so the line stays one
// line; a byte that is not part of valid UTF-8 is written as \u00XX (its
// Latin-1 reading), so the line stays valid JSON whatever a client sent.
void appendJsonString(std::string& out, std::string_view text);

// Always written (warnings and fatal lines).
void logLine(std::string_view message);

template <class... Args>
void logf(fmt::format_string<Args...> f, Args&&... args) {
    logLine(fmt::format(f, std::forward<Args>(args)...));
}

// Informational lines: only when logging is enabled; costs one branch otherwise.
template <class... Args>
void infof(bool enabled, fmt::format_string<Args...> f, Args&&... args) {
    if (enabled) logLine(fmt::format(f, std::forward<Args>(args)...));
}

// Logs the line and ends the process with exit status 1.
[[noreturn]] void fatal(std::string_view message);

}  // namespace strovik
