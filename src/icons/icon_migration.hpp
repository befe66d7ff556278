// Copies the icons of the SQLite table and the icon directory into the
// PostgreSQL store, so that a service moving to the shared store keeps its
// links. Safe to run again: what is there already is left alone.
#pragma once

#include "icons/icon_store_settings.hpp"
#include "platform/result.hpp"

#include <cstdint>

namespace strovik {

struct MigrationCounts {
    std::uint64_t copied = 0;
    std::uint64_t present = 0;      // the same image under the same version was there already
    std::uint64_t missingFile = 0;  // the row's file is gone
    std::uint64_t conflicting = 0;  // that version, or that image, is another row's in PostgreSQL
};

// Blocking: meant for a command of its own, never an I/O thread. Fails when
// the database URL is empty or either database cannot be opened.
Result<MigrationCounts> migrateIcons(const IconStoreSettings& settings);

}  // namespace strovik
