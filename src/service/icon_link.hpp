// The favicon of a Java Edition server, stored and linked in its record.
#pragma once

#include "platform/context.hpp"
#include "records/query_result.hpp"

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string_view>

namespace strovik {

class IconStore;

// Stores the favicon of a successful query under the server identity and
// puts the link in the record. The icon is an extra: whatever happens to it, the query stands, so
// a failed save leaves the link empty and the query successful. icons may be
// null (no icon storing).
// Answers the failure the answer should tell of: only a shared store that
// could not be reached or did not answer in time (an operator's problem,
// not the game server's); every other failure stays silent.
boost::asio::awaitable<std::optional<Error>> linkIcon(QueryOutcome& out, const Context& ctx, IconStore* icons,
                                                      std::string_view serverUuid);

}  // namespace strovik
