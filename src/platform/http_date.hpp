// HTTP dates: the IMF-fixdate the server writes, and the three forms a
// client may send (IMF-fixdate, RFC 850 and asctime).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace strovik {

// HTTP dates (IMF-fixdate, RFC 850 and asctime forms) as seconds since the epoch.
std::optional<std::int64_t> parseHttpDate(std::string_view s);
// IMF-fixdate, "Sun, 06 Nov 1994 08:49:37 GMT".
std::string formatHttpDate(std::int64_t unixSeconds);

}  // namespace strovik
