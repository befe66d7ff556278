// The static file server over one directory (the icon files): files with
// entity tags, conditional and single byte-range requests, directory
// listings (unless turned off), and no path that could resolve to anything
// outside the directory.
#pragma once

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/message_generator.hpp>
#include <boost/beast/http/string_body.hpp>

#include <string>
#include <string_view>

namespace strovik {

struct StaticOptions {
    // The Cache-Control of file answers and of their 304s (empty: none).
    // Listings and redirects never carry it: what they say can change.
    std::string fileCacheControl;
    // Off: a directory is answered like a missing file.
    bool listDirectories = true;
};

// Answers a GET or HEAD for `rawRemainder`, the request path after the
// route's prefix, still percent-encoded and without the query. An empty
// remainder addresses `root` itself. Files carry an entity tag. Never throws.
boost::beast::http::message_generator serveStatic(
    const boost::beast::http::request<boost::beast::http::string_body>& req, const std::string& root,
    std::string_view rawRemainder, const StaticOptions& options = {});

}  // namespace strovik
