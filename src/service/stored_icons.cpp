/*
 * Answers a request for one icon straight from the icon store. serveStoredIcon lets a read-only
 * check refuse the request first, then waits a bounded time for the store, and only with an icon
 * in hand compares the client's validators. The 200 and the 304 take their entity tag, date and
 * cache rule from the same helper, so a client can go on revalidating after either.
 */
#include "service/stored_icons.hpp"

#include "icons/icon_cache.hpp"
#include "platform/entity_tags.hpp"
#include "platform/http_date.hpp"
#include "platform/http_responses.hpp"

#include <boost/beast/http/empty_body.hpp>

#include <boost/range/iterator_range.hpp>

#include <chrono>

namespace strovik {

namespace asio = boost::asio;

namespace {

using namespace std::chrono_literals;
using Request = http::request<http::string_body>;

// An icon route has no request deadline of its own; a read that the store
// cannot answer in this time fails with 503.
constexpr auto kReadWait = 3s;

template <class Fields>
void applyValidators(Fields& f, const StoredIcon& icon, const std::string& cacheControl) {
    // An addedAt of 0 means no known date: no Last-Modified goes out, and notModified skips the
    // date comparison for the same value.
    if (icon.addedAt != 0) f.set(http::field::last_modified, formatHttpDate(icon.addedAt));
    f.set(http::field::etag, icon.etag);
    if (!cacheControl.empty()) f.set(http::field::cache_control, cacheControl);
}

bool notModified(const Request& req, const StoredIcon& icon) {
    bool anyTagField = false;
    // The field may occur on more than one line; a match on one of them is enough.
    for (const auto& line : boost::make_iterator_range(req.equal_range(http::field::if_none_match))) {
        anyTagField = true;
        const std::string_view value(line.value().data(), line.value().size());
        if (entityTagListMatches(value, icon.etag, TagComparison::weak)) return true;
    }
    // If-Modified-Since counts only without If-None-Match.
    if (anyTagField || icon.addedAt == 0) return false;
    const auto ims = req.find(http::field::if_modified_since);
    if (ims == req.end()) return false;
    const auto t = parseHttpDate(std::string_view(ims->value().data(), ims->value().size()));
    // Equal dates count as unchanged: with addedAt 1000, a date of 1000 gives 304 and 999 sends
    // the image. A date that does not parse also sends it.
    return t && icon.addedAt <= *t;
}

}  // namespace

asio::awaitable<http::message_generator> serveStoredIcon(IconStore& icons, std::string cacheControl,
                                                         HttpExchange& ex) {
    const auto& req = ex.request();
    if (auto refusal = readOnlyRefusal(req)) co_return std::move(*refusal);
    const std::string name = ex.remainder;
    auto icon = co_await icons.loadIcon(name, Clock::now() + kReadWait);
    if (!icon) {
        auto res = textResponse(req, http::status::service_unavailable, "icon store unavailable");
        res.set(http::field::retry_after, "1");
        co_return finish(std::move(res), req);
    }
    // Two layers: the outer value is empty when the store failed, which is the 503 above, the
    // inner one when there is no such icon.
    if (!*icon) co_return notFound(req);
    const StoredIcon& found = **icon;
    if (notModified(req, found)) {
        http::response<http::empty_body> res{http::status::not_modified, req.version()};
        applyValidators(res, found, cacheControl);
        res.keep_alive(req.keep_alive());
        co_return res;
    }
    http::response<http::string_body> res{http::status::ok, req.version()};
    res.set(http::field::content_type, "image/png");
    res.set("X-Content-Type-Options", "nosniff");
    applyValidators(res, found, cacheControl);
    res.body() = found.png;
    res.keep_alive(req.keep_alive());
    res.prepare_payload();
    co_return finish(std::move(res), req);
}

}  // namespace strovik
