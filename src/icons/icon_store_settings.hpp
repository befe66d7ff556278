// The icon store's settings, apart from the store itself so that whoever
// builds them needs nothing else of it.
#pragma once

#include <cstdint>
#include <string>

namespace strovik {

// What the store needs to know; the defaults are the service's.
struct IconStoreSettings {
    std::string dir = "./mcicc";  // the icon directory; empty means the working directory
    std::string baseUrl;          // the links' base; empty turns storing off
    std::string dbPath = "./iconcache.db";
    std::string dbUrl;  // PostgreSQL connection URI; empty: the SQLite file and the icon directory
    std::int64_t maxBytes = 256 * 1024;  // of a decoded image; 0 or less: no cap
    std::int64_t maxVersions = 0;        // kept per server; 0 or less: all
    bool logEnabled = false;             // log failed saves
};

}  // namespace strovik
