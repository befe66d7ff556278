#include "service/cors.hpp"

#include "platform/text.hpp"

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/field.hpp>

#include <algorithm>

namespace strovik {

namespace http = boost::beast::http;

namespace {

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// scheme "://" host [":" port], nothing after: the serialised form of an
// origin, which is all a browser puts in the Origin header.
bool isOrigin(std::string_view s) {
    const auto sep = s.find("://");
    if (sep == std::string_view::npos || sep == 0 || !isAlpha(s.front())) return false;
    for (char c : s.substr(0, sep))
        if (!isAlpha(c) && !isDigit(c) && c != '+' && c != '-' && c != '.') return false;
    std::string_view host = s.substr(sep + 3);
    if (host.empty()) return false;
    for (char c : host)
        if (c == '/' || c == '?' || c == '#' || c == '@' || c == ',' || c == ' ' || static_cast<unsigned char>(c) < 0x21 ||
            static_cast<unsigned char>(c) > 0x7e)
            return false;
    // A port is the digits after the last colon outside an IPv6 literal.
    const auto close = host.rfind(']');
    const auto colon = host.rfind(':');
    if (colon != std::string_view::npos && (close == std::string_view::npos || colon > close)) {
        std::string_view port = host.substr(colon + 1);
        if (colon == 0 || port.empty() || port.size() > 5 || !std::all_of(port.begin(), port.end(), isDigit)) return false;
    }
    return true;
}

}  // namespace

Result<std::vector<std::string>> parseCorsOrigins(std::string_view text) {
    std::vector<std::string> out;
    while (!text.empty()) {
        const auto comma = text.find(',');
        const std::string_view entry = trimOws(text.substr(0, comma));
        text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
        if (entry.empty()) continue;
        if (entry != "*" && !isOrigin(entry)) return Error(std::string(entry));
        // The port is digits and the entry printable ASCII, so lower-casing
        // the whole origin is exactly the case-insensitive scheme and host.
        std::string origin = toLowerUnicode(entry);
        if (std::find(out.begin(), out.end(), origin) == out.end()) out.push_back(std::move(origin));
    }
    return out;
}

CorsPolicy::CorsPolicy(std::vector<std::string> origins) {
    anyOrigin_ = std::find(origins.begin(), origins.end(), "*") != origins.end();
    if (!anyOrigin_) origins_ = std::move(origins);
}

std::optional<std::string> CorsPolicy::allowOrigin(std::string_view origin) const {
    if (anyOrigin_) return std::string("*");
    for (const auto& o : origins_)
        if (boost::beast::iequals(o, origin)) return std::string(origin);
    return std::nullopt;
}

void CorsPolicy::decorate(const Request& req, Response& res) const {
    if (!enabled()) return;
    // With a list the answer differs by Origin, also for an origin left out:
    // a shared cache must not hand one origin's answer to another.
    if (!anyOrigin_) res.set(http::field::vary, "Origin");
    const auto it = req.find(http::field::origin);
    if (it == req.end()) return;
    if (auto allowed = allowOrigin(std::string_view(it->value().data(), it->value().size())))
        res.set(http::field::access_control_allow_origin, *allowed);
}

CorsPolicy::Response CorsPolicy::preflight(const Request& req) const {
    Response res{http::status::no_content, req.version()};
    res.set(http::field::allow, "POST, OPTIONS");
    decorate(req, res);
    if (res.find(http::field::access_control_allow_origin) != res.end()) {
        res.set(http::field::access_control_allow_methods, "POST");
        res.set(http::field::access_control_allow_headers, "Content-Type");
        res.set(http::field::access_control_max_age, "600");
    }
    res.keep_alive(req.keep_alive());
    return res;
}

}  // namespace strovik
