// The icon store: favicons from Java Edition servers saved as versioned PNG
// images, either as files under the icon directory indexed in an SQLite
// table, or as rows of a PostgreSQL table that several processes share.
#pragma once

#include "icons/icon_names.hpp"
#include "icons/icon_store_settings.hpp"
#include "icons/served_icons.hpp"
#include "platform/context.hpp"
#include "platform/result.hpp"

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace strovik {

// What became of the saves that had an icon to store: a new version
// written, an image the server already had (its link answered again), or a
// failure. Plain atomics, counted by the store, read by reports.
struct IconSaveStats {
    std::atomic<std::uint64_t> stored{0};
    std::atomic<std::uint64_t> known{0};
    std::atomic<std::uint64_t> failed{0};
};

class IconStore {
public:
    virtual ~IconStore() = default;
    const IconSaveStats& stats() const noexcept { return stats_; }
    // Stores the icon of a data URL and answers its public link; an empty
    // link without error when storing is off or there is nothing to store.
    // Only PNG images of at most the settings' maxBytes are stored; with
    // maxVersions set, older versions of the server lose row and file. A
    // failure is logged when logging is on, and leaves no file without its
    // row and no row without its file.
    // The blocking SQLite and file work runs off the calling I/O thread; the
    // coroutine resumes on the caller's executor.
    virtual boost::asio::awaitable<Result<std::string>> saveIconFromDataUrl(const Context& ctx,
                                                                            std::string_view serverUuid,
                                                                            std::string_view dataUrl) = 0;

    // False while a shared store is known to be unreachable (its last
    // connect failed); a store of local files is always available.
    virtual bool available() const noexcept { return true; }

    // Whether icons are served from the store itself (rather than from the
    // icon directory by the file route).
    virtual bool servesIcons() const noexcept { return false; }
    // The icon stored under `fileName` ("<uuid>_<version>.png"), or nothing
    // when there is none. The blocking reads run off the calling I/O thread,
    // bounded by `deadline`.
    virtual boost::asio::awaitable<Result<std::optional<StoredIcon>>> loadIcon(std::string_view fileName,
                                                                               Clock::time_point deadline);

protected:
    // Counts a failed save and logs it when logging is on; answers `link`.
    Result<std::string> counted(Result<std::string> link, std::string_view serverUuid, bool logEnabled);

    IconSaveStats stats_;
};

// With a database URL: connects to PostgreSQL and creates its tables when
// missing. Otherwise opens (creating when needed) the database file, its
// table and its index (also on a database made before the index), and
// removes temporary files that crashed saves left in the icon directory. The
// icon directory itself is made by the first save that needs it.
Result<std::unique_ptr<IconStore>> openIconStore(const IconStoreSettings& settings);

}  // namespace strovik
