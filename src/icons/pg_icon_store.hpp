// The icon store on PostgreSQL, shared by every process that points at the
// same database: images are rows, served by the processes themselves.
#pragma once

#include "icons/icon_cache.hpp"

#include <memory>
#include <string>
#include <string_view>

namespace strovik {

// Connects (bounded), creates the tables when missing and answers the
// store; fails when the database cannot be reached. The error never holds
// the URL's password.
Result<std::unique_ptr<IconStore>> openPgIconStore(const IconStoreSettings& settings);

// The database URL as it may be logged: its password replaced by "xxxxx".
std::string maskedDbUrl(std::string_view url);

}  // namespace strovik
