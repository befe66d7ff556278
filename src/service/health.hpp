// The probes of process supervisors and load balancers: /healthz (the
// process serves at all) and /readyz (it takes new work).
#pragma once

#include "platform/http_server.hpp"
#include "service/readiness.hpp"

namespace strovik {

class IconStore;

// GET or HEAD /healthz: 200 "ok" whenever it is answered.
Route healthzRoute();
// GET or HEAD /readyz: 200 "ready" while serving, 503 "starting" before
// start-up has finished, 503 "draining" after a stop signal, 503 "icon store
// unavailable" while a shared icon store is known to be down. `readiness`
// and `icons` (may be null) outlive the route.
Route readyzRoute(const Readiness& readiness, const IconStore* icons = nullptr);

}  // namespace strovik
