/*
 * Builds the two probe routes as coroutine handlers for the HTTP server. Each handler first lets
 * readOnlyRefusal turn the request away and otherwise answers through probeAnswer, which forbids
 * caching. The liveness answer depends on no state, while the readiness answer is worked out anew
 * from the Readiness object and the optional icon store.
 */
#include "service/health.hpp"

#include "icons/icon_cache.hpp"

namespace strovik {

namespace asio = boost::asio;

namespace {

using Request = http::request<http::string_body>;

// A probe's answer is about this moment: never reuse it.
http::message_generator probeAnswer(const Request& req, http::status status, std::string_view text) {
    auto res = textResponse(req, status, text);
    res.set(http::field::cache_control, "no-store");
    // The header has to be set before this, as the response is moved into finish and comes back as
    // a type-erased generator.
    return finish(std::move(res), req);
}

}  // namespace

Route healthzRoute() {
    return {"/healthz", [](HttpExchange& ex) -> asio::awaitable<http::message_generator> {
                const auto& req = ex.request();
                if (auto refusal = readOnlyRefusal(req)) co_return std::move(*refusal);
                co_return probeAnswer(req, http::status::ok, "ok");
            }};
}

Route readyzRoute(const Readiness& readiness, const IconStore* icons) {
    return {"/readyz", [&readiness, icons](HttpExchange& ex) -> asio::awaitable<http::message_generator> {
                const auto& req = ex.request();
                if (auto refusal = readOnlyRefusal(req)) co_return std::move(*refusal);
                switch (readiness.state()) {
                    // The store is looked at only in this state, so while starting or draining
                    // that reason is the one reported, even if the store is down too.
                    case Readiness::State::ready:
                        // Another instance whose store is reachable serves the
                        // icons and keeps them: this one would only drop them.
                        if (icons && !icons->available())
                            co_return probeAnswer(req, http::status::service_unavailable, "icon store unavailable");
                        co_return probeAnswer(req, http::status::ok, "ready");
                    case Readiness::State::starting:
                        co_return probeAnswer(req, http::status::service_unavailable, "starting");
                    // Leaves the switch for the 503 after it, which also gives the coroutine an
                    // answer on every path.
                    case Readiness::State::draining: break;
                }
                co_return probeAnswer(req, http::status::service_unavailable, "draining");
            }};
}

}  // namespace strovik
