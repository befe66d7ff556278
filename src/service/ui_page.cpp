/*
 * Serves the built-in page files from memory. uiRoute hashes each file once, when the route is
 * made, and the handler looks the requested name up in that list; answerAsset then sends either
 * the file or a 304 without a body. Since a tag depends on the content alone, it changes only when
 * the bytes do.
 */
#include "service/ui_page.hpp"

#include "platform/entity_tags.hpp"
#include "service/ui_assets.hpp"

#include <sodium.h>

#include <memory>
#include <string>
#include <vector>

namespace strovik {

namespace asio = boost::asio;

namespace {

using Request = http::request<http::string_body>;

// The pointer refers to an element behind the span of uiAssets(), which must live as long as the
// route.
struct TaggedAsset {
    const UiAsset* asset;
    std::string tag;
};

std::string contentTag(std::string_view body) {
    unsigned char hash[16];
    crypto_generichash(hash, sizeof hash, reinterpret_cast<const unsigned char*>(body.data()), body.size(), nullptr,
                       0);
    // Two digits for each of the 16 bytes and the NUL that sodium_bin2hex writes: 33 characters.
    char hex[sizeof hash * 2 + 1];
    sodium_bin2hex(hex, sizeof hex, hash, sizeof hash);
    return std::string("\"") + hex + "\"";
}

// The page shows what strangers' servers sent: scripts, styles and requests
// only from this origin, nothing framed, icons from wherever the links point.
constexpr std::string_view kContentSecurityPolicy =
    "default-src 'none'; script-src 'self'; style-src 'self'; connect-src 'self'; "
    "img-src 'self' data: http: https:; base-uri 'none'; form-action 'self'; frame-ancestors 'none'";

http::message_generator answerAsset(const Request& req, const TaggedAsset& a) {
    http::response<http::string_body> res{http::status::ok, req.version()};
    res.keep_alive(req.keep_alive());
    res.set(http::field::etag, a.tag);
    res.set(http::field::cache_control, "no-cache");
    res.set("X-Content-Type-Options", "nosniff");
    res.set("Content-Security-Policy", kContentSecurityPolicy);
    res.set("Referrer-Policy", "no-referrer");
    // The headers above are set before this check so that the 304 carries them too; only content
    // type and body are left to the full answer.
    if (auto inm = req.find(http::field::if_none_match);
        inm != req.end() && entityTagListMatches(inm->value(), a.tag, TagComparison::weak)) {
        res.result(http::status::not_modified);
        return http::message_generator(std::move(res));
    }
    res.set(http::field::content_type, a.asset->contentType);
    res.body().assign(a.asset->body);
    return finish(std::move(res), req);
}

}  // namespace

Route uiRoute() {
    auto assets = std::make_shared<std::vector<TaggedAsset>>();
    for (const auto& a : uiAssets()) assets->push_back({&a, contentTag(a.body)});
    // The captured list lives in the handler, not in the coroutine's frame, so the handler must
    // outlive each running call.
    return {"/ui/", [assets](HttpExchange& ex) -> asio::awaitable<http::message_generator> {
                const auto& req = ex.request();
                if (auto refusal = readOnlyRefusal(req)) co_return std::move(*refusal);
                const std::string_view name = ex.remainder.empty() ? std::string_view("index.html") : ex.remainder;
                for (const auto& a : *assets)
                    if (a.asset->name == name) co_return answerAsset(req, a);
                co_return notFound(req);
            }};
}

}  // namespace strovik
