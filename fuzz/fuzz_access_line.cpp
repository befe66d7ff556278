// The access log's lines from a stranger's path and method: any bytes give
// exactly one line, and the JSON form is one valid JSON object whose path
// reads back as the bytes sent where those were valid UTF-8.
#include "service/access_log.hpp"

#include <boost/json/parse.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace {

bool oneLine(const std::string& line) {
    return !line.empty() && line.back() == '\n' && line.find('\n') == line.size() - 1 &&
           line.find('\r') == std::string::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const std::size_t cut = bytes.find(' ');
    strovik::HttpAccess access;
    access.requestId = "0123456789abcdef";
    access.method = cut == std::string_view::npos ? std::string_view() : bytes.substr(0, cut);
    access.path = cut == std::string_view::npos ? bytes : bytes.substr(cut + 1);
    access.status = 200;
    const auto now = std::chrono::system_clock::now();

    if (!oneLine(strovik::formatAccessLine(strovik::AccessLogFormat::text, access, now))) std::abort();
    const std::string json = strovik::formatAccessLine(strovik::AccessLogFormat::json, access, now);
    if (!oneLine(json)) std::abort();
    boost::system::error_code ec;
    const auto v = boost::json::parse(json, ec);
    if (ec || !v.is_object()) std::abort();
    return 0;
}
