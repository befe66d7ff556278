// The icon store: favicons from Java Edition servers saved as versioned PNG
// files under the icon directory and indexed in an SQLite table.
#pragma once

#include "platform/context.hpp"
#include "platform/result.hpp"
#include "service/config.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace strovik {

class IconStore {
public:
    virtual ~IconStore() = default;
    // Stores the icon of a data URL and answers its public link; an empty
    // link without error when storing is off or there is nothing to store.
    // Only PNG images of at most cfg.iconMaxBytes are stored; with
    // cfg.iconMaxVersions set, older versions of the server lose row and
    // file. A failure is logged when logging is on, and leaves no file
    // without its row and no row without its file.
    // The blocking SQLite and file work runs off the calling I/O thread; the
    // coroutine resumes on the caller's executor.
    virtual boost::asio::awaitable<Result<std::string>> saveIconFromDataUrl(
        const Context& ctx, const Config& cfg, std::string_view serverUuid, std::string_view dataUrl) = 0;
};

// Opens (creating when needed) the database file, its table and its index
// (also on a database made before the index), and removes temporary files
// that crashed saves left in the icon directory. The icon directory itself
// is made by the first save that needs it.
Result<std::unique_ptr<IconStore>> initIconDb(const Config& cfg);

// The only data URL prefix accepted for a favicon.
inline constexpr std::string_view kPngDataUrlPrefix = "data:image/png;base64,";

// Standard Base64 with "=" padding; carriage returns and line feeds are
// skipped. Fails with the position of the first byte it could not use.
Result<std::string> decodeIconBase64(std::string_view text);

// A server identity usable in a file name: exactly 32 lower-case hex digits.
bool isServerIdentity(std::string_view s) noexcept;

// "<uuid>_<version>.png"
std::string iconFileName(std::string_view serverUuid, std::int64_t version);

// The base link without its trailing "/"s, then "/" and the file name.
std::string iconLink(std::string_view baseUrl, std::string_view fileName);

// RFC 3339 with whole seconds in the fixed zone +09:00, whatever the host's zone.
std::string iconAddDate(std::chrono::system_clock::time_point t);

}  // namespace strovik
