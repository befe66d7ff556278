#include "icons/icon_names.hpp"

#include <fmt/format.h>
#include <sodium.h>

#include <algorithm>
#include <ctime>

namespace strovik {

namespace {
constexpr std::string_view kPngSignature = "\x89PNG\r\n\x1a\n";

bool digitsOnly(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}
}  // namespace

Result<std::string> decodePngIcon(std::string_view image, std::int64_t maxBytes) {
    auto decoded = decodeIconBase64(image);
    if (!decoded) return decoded.error();
    if (!decoded->starts_with(kPngSignature)) return Error("favicon is not a PNG image");
    if (maxBytes > 0 && decoded->size() > static_cast<std::uint64_t>(maxBytes)) {
        return Error(fmt::format("favicon is larger than {} bytes", maxBytes));
    }
    return decoded;
}

bool isServerIdentity(std::string_view s) noexcept {
    return s.size() == 32 &&
           std::all_of(s.begin(), s.end(), [](char ch) { return (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f'); });
}

std::string iconFileName(std::string_view serverUuid, std::int64_t version) {
    return fmt::format("{}_{}.png", serverUuid, version);
}

std::optional<IconName> parseIconFileName(std::string_view fileName) {
    if (!fileName.ends_with(".png") || fileName.size() < 32 + 1 + 1 + 4 || fileName[32] != '_') return std::nullopt;
    const std::string_view uuid = fileName.substr(0, 32);
    const std::string_view digits = fileName.substr(33, fileName.size() - 33 - 4);
    // Only the canonical decimal form that iconFileName writes names a version.
    if (!isServerIdentity(uuid) || !digitsOnly(digits) || digits.size() > 18 || digits[0] == '0') return std::nullopt;
    std::int64_t v = 0;
    for (char c : digits) v = v * 10 + (c - '0');
    return IconName{uuid, v};
}

std::optional<std::int64_t> parseIconAddDate(std::string_view text) {
    // YYYY-MM-DDTHH:MM:SS+HH:MM
    if (text.size() != 25 || text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':' ||
        text[16] != ':' || (text[19] != '+' && text[19] != '-') || text[22] != ':') {
        return std::nullopt;
    }
    auto num = [&](std::size_t at, std::size_t n) -> std::optional<int> {
        const std::string_view d = text.substr(at, n);
        if (!digitsOnly(d)) return std::nullopt;
        int v = 0;
        for (char c : d) v = v * 10 + (c - '0');
        return v;
    };
    const auto y = num(0, 4), mo = num(5, 2), d = num(8, 2), h = num(11, 2), mi = num(14, 2), s = num(17, 2),
               oh = num(20, 2), om = num(23, 2);
    if (!y || !mo || !d || !h || !mi || !s || !oh || !om || *mo < 1 || *mo > 12 || *d < 1 || *d > 31) return std::nullopt;
    using namespace std::chrono;
    const year_month_day ymd{year{*y}, month{static_cast<unsigned>(*mo)}, day{static_cast<unsigned>(*d)}};
    if (!ymd.ok()) return std::nullopt;
    const std::int64_t offset = (*oh * 3600 + *om * 60) * (text[19] == '-' ? -1 : 1);
    return static_cast<std::int64_t>(sys_days{ymd}.time_since_epoch() / seconds(1)) + *h * 3600 + *mi * 60 + *s -
           offset;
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

Result<std::string_view> imageToStore(std::string_view baseUrl, std::string_view serverUuid,
                                      std::string_view dataUrl) {
    if (dataUrl.empty() || baseUrl.empty() || serverUuid.empty()) return std::string_view();
    if (!dataUrl.starts_with(kPngDataUrlPrefix)) {
        return Error("unsupported favicon format (expect data:image/png;base64,...)");
    }
    const std::string_view image = dataUrl.substr(kPngDataUrlPrefix.size());
    if (image.empty()) return std::string_view();
    // The identity becomes part of a file name: nothing else may.
    if (!isServerIdentity(serverUuid)) return Error("invalid server identity");
    return image;
}

}  // namespace strovik
