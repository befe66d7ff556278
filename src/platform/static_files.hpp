// The static file server over one directory (the icon files): files with
// conditional and single byte-range requests, directory listings, and no
// path that could resolve to anything outside the directory.
#pragma once

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/message_generator.hpp>
#include <boost/beast/http/string_body.hpp>

#include <string>
#include <string_view>

namespace strovik {

// Answers a GET or HEAD for `rawRemainder`, the request path after the
// route's prefix, still percent-encoded and without the query. An empty
// remainder addresses `root` itself. Never throws.
boost::beast::http::message_generator serveStatic(
    const boost::beast::http::request<boost::beast::http::string_body>& req, const std::string& root,
    std::string_view rawRemainder);

}  // namespace strovik
