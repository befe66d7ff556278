// The plain answers the server and its handlers build: text bodies, the
// not-found answer, errors that end the connection, and redirects.
#pragma once

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/message_generator.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace strovik {

namespace http = boost::beast::http;

// Plain-text answer: the status, text/plain; charset=utf-8, nosniff, message + "\n".
http::response<http::string_body> textResponse(const http::request<http::string_body>& req, http::status status,
                                               std::string_view message);
// Bodiless for HEAD, keeping the length the body would have had.
http::message_generator finish(http::response<http::string_body>&& res, const http::request<http::string_body>& req);

// "404 page not found".
http::message_generator notFound(const http::request<http::string_body>& req);

// For routes that only read: nothing for GET and HEAD, otherwise 405
// "405 method not allowed" with `Allow: GET, HEAD`.
std::optional<http::message_generator> readOnlyRefusal(const http::request<http::string_body>& req);

// A plain-text error after which the connection closes: what follows a
// request that was not understood cannot be trusted to start the next one.
http::message_generator closingError(const http::request<http::string_body>& req, http::status status,
                                     std::string_view message);

// 301 to `path` (percent-encoded here), with the request's `query` made safe
// to stand in a Location; a GET also gets a short HTML body with the link.
http::message_generator permanentRedirect(const http::request<http::string_body>& req, std::string_view path,
                                          std::string_view query);

}  // namespace strovik
