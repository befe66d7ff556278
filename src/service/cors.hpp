// Cross-origin access to the status endpoint for browser pages: which
// origins may read its answers, and the answer to a browser's preflight.
#pragma once

#include "platform/result.hpp"

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace strovik {

// The origins of a CORS_ALLOW_ORIGINS text: comma-separated, blanks around
// entries ignored, each "*" or scheme://host[:port] (lower-cased here, as
// browsers send scheme and host). An entry a browser can never send (a path,
// a trailing slash, no scheme) is an error naming it, so a typo does not
// silently lock every page out.
Result<std::vector<std::string>> parseCorsOrigins(std::string_view text);

class CorsPolicy {
public:
    using Request = boost::beast::http::request<boost::beast::http::string_body>;
    using Response = boost::beast::http::response<boost::beast::http::string_body>;

    // `origins` as parseCorsOrigins gives them; empty: off.
    explicit CorsPolicy(std::vector<std::string> origins);

    bool enabled() const { return anyOrigin_ || !origins_.empty(); }
    // What Access-Control-Allow-Origin says to a request with this Origin
    // header: "*", the origin itself, or nothing when it is not allowed.
    std::optional<std::string> allowOrigin(std::string_view origin) const;
    // Adds the allowing headers to an answer of the endpoint.
    void decorate(const Request& req, Response& res) const;
    // The answer to OPTIONS: 204, with the allowing headers only for an
    // allowed origin (the browser then refuses the real request itself).
    Response preflight(const Request& req) const;

private:
    bool anyOrigin_ = false;
    std::vector<std::string> origins_;
};

}  // namespace strovik
