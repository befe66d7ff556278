#include "platform/http_responses.hpp"

#include "platform/paths.hpp"
#include "platform/text.hpp"

#include <boost/beast/http/empty_body.hpp>

namespace strovik {

using Request = http::request<http::string_body>;

namespace {

bool isHexDigit(char c) noexcept {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// A request's query as it may stand in a Location: bytes a URL query allows
// unencoded, and escapes already valid, stay as sent (a clean query comes
// back unchanged); every other byte is escaped, so no client can smuggle a
// quote, an angle bracket or a control byte into the answer.
std::string encodeQuery(std::string_view q) {
    static constexpr std::string_view kAllowed = "-._~!$&'()*+,;=:@/?";
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(q.size());
    for (std::size_t i = 0; i < q.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(q[i]);
        const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        const bool escape = c == '%' && i + 2 < q.size() && isHexDigit(q[i + 1]) && isHexDigit(q[i + 2]);
        if (alnum || escape || kAllowed.find(static_cast<char>(c)) != std::string_view::npos) {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 0xF]);
        }
    }
    return out;
}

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
