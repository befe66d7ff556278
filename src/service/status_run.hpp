// The status run: from one accepted request to its answer document, with
// classification, the main query and the additional target queries.
#pragma once

#include "platform/context.hpp"
#include "service/app.hpp"
#include "records/answer.hpp"

#include <boost/asio/awaitable.hpp>

namespace strovik {

// Builds the whole answer into `out` (empty); never fails (failures live
// inside the document). Written in place, so that no frame holds a second
// answer while the run waits.
boost::asio::awaitable<void> runStatusInto(ApiResponse& out, const App& app, const Context& ctx,
                                           const RequestPayload& req);

}  // namespace strovik
