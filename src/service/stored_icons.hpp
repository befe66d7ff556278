// The /iconcache/ route when the icon store serves its own icons (the
// shared PostgreSQL store): any instance serves any icon.
#pragma once

#include "platform/http_server.hpp"

#include <string>

namespace strovik {

class IconStore;

// GET or HEAD /iconcache/<uuid>_<version>.png: the image with its entity
// tag, Last-Modified (the row's add date) and `cacheControl`; 304 for a
// matching If-None-Match or a fresh If-Modified-Since; 404 for any other
// name, the bare prefix included (no listing); 503 while the store cannot
// be read. `icons` outlives the route.
boost::asio::awaitable<http::message_generator> serveStoredIcon(IconStore& icons, std::string cacheControl,
                                                                HttpExchange& ex);

}  // namespace strovik
