// The icon store: favicons from Java Edition servers saved as versioned PNG
// files under the icon directory and indexed in an SQLite table.
#pragma once

#include "icons/icon_names.hpp"
#include "icons/icon_store_settings.hpp"
#include "platform/context.hpp"
#include "platform/result.hpp"

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <string>
#include <string_view>

namespace strovik {

class IconStore {
public:
    virtual ~IconStore() = default;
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
};

// Opens (creating when needed) the database file, its table and its index
// (also on a database made before the index), and removes temporary files
// that crashed saves left in the icon directory. The icon directory itself
// is made by the first save that needs it.
Result<std::unique_ptr<IconStore>> openIconStore(const IconStoreSettings& settings);

}  // namespace strovik
