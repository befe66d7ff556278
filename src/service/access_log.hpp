// The access log: one line per answered request on stdout, as plain text or
// as one JSON object, for operators and their log tools.
#pragma once

#include "platform/http_server.hpp"

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace strovik {

enum class AccessLogFormat { off, text, json };

// "off", "text" or "json" exactly; nothing for any other text.
std::optional<AccessLogFormat> accessLogFormatOf(std::string_view text);

// The whole line for one answer, its final line feed included; nothing for
// AccessLogFormat::off. Holds the request id, client address, method, path,
// status, bytes written and duration: never a header, a body or a query.
// Text from the client can neither end the line nor forge another: text
// lines escape control bytes as the log does, JSON lines escape as JSON.
//   text: "2026/01/02 03:04:05 <id> <client> <method> <status> <bytes> <ms>ms <path>"
//         (the path last, since it may hold spaces)
//   json: {"time":"2026-01-02T03:04:05.678Z","request_id":..,"client":..,
//          "method":..,"path":..,"status":200,"bytes":123,"duration_ms":1.234}
std::string formatAccessLine(AccessLogFormat format, const HttpAccess& access,
                             std::chrono::system_clock::time_point now);

// Writes each line whole with a single write(2), so that lines of requests
// answered at once on several threads never interleave.
void writeToStdout(std::string_view line);

class AccessLog {
public:
    using Sink = std::function<void(std::string_view)>;
    explicit AccessLog(AccessLogFormat format, Sink sink = writeToStdout)
        : format_(format), sink_(std::move(sink)) {}

    void write(const HttpAccess& access) const;

private:
    AccessLogFormat format_;
    Sink sink_;
};

}  // namespace strovik
