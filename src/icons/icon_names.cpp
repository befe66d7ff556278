#include "icons/icon_names.hpp"

#include <fmt/format.h>
#include <sodium.h>

#include <algorithm>
#include <ctime>

namespace strovik {

bool isServerIdentity(std::string_view s) noexcept {
    return s.size() == 32 &&
           std::all_of(s.begin(), s.end(), [](char ch) { return (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f'); });
}

std::string iconFileName(std::string_view serverUuid, std::int64_t version) {
    return fmt::format("{}_{}.png", serverUuid, version);
}

std::string iconLink(std::string_view baseUrl, std::string_view fileName) {
    while (!baseUrl.empty() && baseUrl.back() == '/') baseUrl.remove_suffix(1);
    return fmt::format("{}/{}", baseUrl, fileName);
}

std::string iconAddDate(std::chrono::system_clock::time_point t) {
    using namespace std::chrono;
    const auto local = floor<seconds>(t) + hours(9);
    const std::time_t tt = static_cast<std::time_t>(local.time_since_epoch().count());
    std::tm tm{};
    gmtime_r(&tt, &tm);
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}+09:00", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                       tm.tm_hour, tm.tm_min, tm.tm_sec);
}

Result<std::string> decodeIconBase64(std::string_view text) {
    if (text.empty()) return std::string();
    // libsodium reads its input as signed chars and takes some bytes above
    // 0x7f for digits; its skip list, a C string, would also skip NUL. So
    // only the alphabet, padding and line breaks reach it.
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
                        c == '/' || c == '=' || c == '\r' || c == '\n';
        if (!ok) return Error(fmt::format("illegal base64 data at input byte {}", i));
    }
    std::string out(text.size() / 4 * 3 + 3, '\0');
    std::size_t n = 0;
    const char* end = nullptr;
    const int rc = sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(),
                                     text.size(), "\r\n", &n, &end, sodium_base64_VARIANT_ORIGINAL);
    const std::size_t stop = end ? static_cast<std::size_t>(end - text.data()) : 0;
    if (rc != 0 || stop != text.size()) {
        return Error(fmt::format("illegal base64 data at input byte {}", std::min(stop, text.size())));
    }
    out.resize(n);
    return out;
}

}  // namespace strovik
