// The server identity that names a server in answers and in the icon store.
#pragma once

#include "records/request.hpp"

#include <string>

namespace strovik {

// 32 lower-case hex digits: SHA-256 of lower(trim(type) "|" trim(addr)), first 16 bytes.
std::string computeTavrenUuid(const RequestPayload& req);

}  // namespace strovik
