// The route table of the process and the status endpoint's handler.
#pragma once

#include "platform/http_server.hpp"
#include "service/app.hpp"
#include "records/answer.hpp"

#include <vector>

namespace strovik {

// The connection cap when HTTP_MAX_CONNECTIONS is not set and the open-files
// limit allows more.
inline constexpr std::size_t kDefaultMaxConnections = 20000;

// With no connection cap set, the cap follows the open-files limit in force.
HttpLimits limitsFrom(const Config& cfg);

// "/mc/status" (exact), "/iconcache/" (prefix), "/healthz", "/readyz" and,
// with metrics on, "/metrics" (exact) over the process state.
std::vector<Route> makeRoutes(const App& app);

// The answer document as an HTTP response: 200, application/json.
http::response<http::string_body> writeJson(const http::request<http::string_body>& req, const ApiResponse& resp);

}  // namespace strovik
