// The probes of process supervisors and load balancers: /healthz (the
// process serves at all) and /readyz (it takes new work).
#pragma once

#include "platform/http_server.hpp"
#include "service/readiness.hpp"

namespace strovik {

// GET or HEAD /healthz: 200 "ok" whenever it is answered.
Route healthzRoute();
// GET or HEAD /readyz: 200 "ready" while serving, 503 "starting" before
// start-up has finished, 503 "draining" after a stop signal. `readiness`
// outlives the route.
Route readyzRoute(const Readiness& readiness);

}  // namespace strovik
