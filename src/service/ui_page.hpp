// The page at /ui/: a form that asks /mc/status and shows the answer.
#pragma once

#include "platform/http_server.hpp"

namespace strovik {

// GET or HEAD /ui/<file> from the files built into the binary; /ui/ is the
// page itself. Answers carry an entity tag and are revalidated, so a new
// build's page is seen at once.
Route uiRoute();

}  // namespace strovik
