// The names and formats of stored icons: the accepted data URL, the image
// text's decoding, server identities, file names, links and row dates.
#pragma once

#include "platform/result.hpp"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace strovik {

// The only data URL prefix accepted for a favicon.
inline constexpr std::string_view kPngDataUrlPrefix = "data:image/png;base64,";

// Standard Base64 with "=" padding; carriage returns and line feeds are
// skipped. Fails with the position of the first byte it could not use.
Result<std::string> decodeIconBase64(std::string_view text);

// The image of a data URL's Base64 text, when it is a PNG image of at most
// `maxBytes` (0 or less: any size): the link goes out as an image of this
// site, so its bytes must be what the name says.
Result<std::string> decodePngIcon(std::string_view image, std::int64_t maxBytes);

// A server identity usable in a file name: exactly 32 lower-case hex digits.
bool isServerIdentity(std::string_view s) noexcept;

// The Base64 image text a save stores, checked before any work: empty when
// there is nothing to store (no favicon, storing off, no identity, an empty
// image), an error for a favicon that is no PNG data URL or an identity that
// could not name a file.
Result<std::string_view> imageToStore(std::string_view baseUrl, std::string_view serverUuid,
                                      std::string_view dataUrl);

// "<uuid>_<version>.png"
std::string iconFileName(std::string_view serverUuid, std::int64_t version);

// The identity and version a file name of iconFileName's form names;
// nothing for any other name.
struct IconName {
    std::string_view serverUuid;
    std::int64_t version = 0;
};
std::optional<IconName> parseIconFileName(std::string_view fileName);

// Seconds since the epoch of an iconAddDate text (any numeric offset).
std::optional<std::int64_t> parseIconAddDate(std::string_view text);

// The base link without its trailing "/"s, then "/" and the file name.
std::string iconLink(std::string_view baseUrl, std::string_view fileName);

// RFC 3339 with whole seconds in the fixed zone +09:00, whatever the host's zone.
std::string iconAddDate(std::chrono::system_clock::time_point t);

}  // namespace strovik
