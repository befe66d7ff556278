#include "platform/http_responses.hpp"

#include "platform/paths.hpp"
#include "platform/text.hpp"

#include <boost/beast/http/empty_body.hpp>

namespace strovik {

using Request = http::request<http::string_body>;

namespace {

// A request's query as it may stand in a Location: bytes a URL query allows
// unencoded, and escapes already valid, stay as sent (a clean query comes
// back unchanged); every other byte is escaped, so no client can smuggle a
// quote, an angle bracket or a control byte into the answer.
std::string encodeQuery(std::string_view q) { return percentEncodeKeepingEscapes(q, "!$&'()*+,;=:@/?"); }

}  // namespace

http::response<http::string_body> textResponse(const Request& req, http::status status, std::string_view message) {
    http::response<http::string_body> res{status, req.version()};
    res.set(http::field::content_type, "text/plain; charset=utf-8");
    res.set("X-Content-Type-Options", "nosniff");
    res.body().reserve(message.size() + 1);
    res.body().append(message).push_back('\n');
    res.keep_alive(req.keep_alive());
    return res;
}

http::message_generator finish(http::response<http::string_body>&& res, const Request& req) {
    res.prepare_payload();
    if (req.method() == http::verb::head) {
        http::response<http::empty_body> head{res.base()};
        head.content_length(res.body().size());
        head.keep_alive(res.keep_alive());
        return head;
    }
    return std::move(res);
}

http::message_generator notFound(const Request& req) {
    return finish(textResponse(req, http::status::not_found, "404 page not found"), req);
}

std::optional<http::message_generator> readOnlyRefusal(const Request& req) {
    if (req.method() == http::verb::get || req.method() == http::verb::head) return std::nullopt;
    auto res = textResponse(req, http::status::method_not_allowed, "405 method not allowed");
    res.set(http::field::allow, "GET, HEAD");
    return finish(std::move(res), req);
}

http::message_generator closingError(const Request& req, http::status status, std::string_view message) {
    auto res = textResponse(req, status, message);
    res.keep_alive(false);
    return finish(std::move(res), req);
}

http::message_generator permanentRedirect(const Request& req, std::string_view path, std::string_view query) {
    std::string location = percentEncodePath(path);
    if (!query.empty()) location.append("?").append(encodeQuery(query));
    http::response<http::string_body> res{http::status::moved_permanently, req.version()};
    res.set(http::field::location, location);
    if (req.method() == http::verb::get) {
        res.set(http::field::content_type, "text/html; charset=utf-8");
        res.body() = "<a href=\"" + htmlEscape(location) + "\">Moved Permanently</a>.\n\n";
    }
    res.keep_alive(req.keep_alive());
    return finish(std::move(res), req);
}

}  // namespace strovik
