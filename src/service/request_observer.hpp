// What the service learns of every answered request: the metrics count it
// and the access log writes its line.
#pragma once

#include "platform/http_server.hpp"
#include "service/app.hpp"

#include <vector>

namespace strovik {

// The observer for a server given `routes`, from the app's metrics and
// access log setting; one that observes nothing when both are off, so that
// the server writes answers as they are built. `sink` replaces stdout.
HttpObserver requestObserver(const App& app, const std::vector<Route>& routes, AccessLog::Sink sink = writeToStdout);

}  // namespace strovik
