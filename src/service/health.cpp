#include "service/health.hpp"

namespace strovik {

namespace asio = boost::asio;

namespace {

using Request = http::request<http::string_body>;

// Probes only read: anything else would be a client's mistake worth telling.
bool refusedMethod(const Request& req) {
    return req.method() != http::verb::get && req.method() != http::verb::head;
}

http::message_generator methodNotAllowed(const Request& req) {
    auto res = textResponse(req, http::status::method_not_allowed, "405 method not allowed");
    res.set(http::field::allow, "GET, HEAD");
    return finish(std::move(res), req);
}

// A probe's answer is about this moment: never reuse it.
http::message_generator probeAnswer(const Request& req, http::status status, std::string_view text) {
    auto res = textResponse(req, status, text);
    res.set(http::field::cache_control, "no-store");
    return finish(std::move(res), req);
}

}  // namespace

Route healthzRoute() {
    return {"/healthz", [](HttpExchange& ex) -> asio::awaitable<http::message_generator> {
                const auto& req = ex.request();
                if (refusedMethod(req)) co_return methodNotAllowed(req);
                co_return probeAnswer(req, http::status::ok, "ok");
            }};
}

Route readyzRoute(const Readiness& readiness) {
    return {"/readyz", [&readiness](HttpExchange& ex) -> asio::awaitable<http::message_generator> {
                const auto& req = ex.request();
                if (refusedMethod(req)) co_return methodNotAllowed(req);
                switch (readiness.state()) {
                    case Readiness::State::ready: co_return probeAnswer(req, http::status::ok, "ready");
                    case Readiness::State::starting:
                        co_return probeAnswer(req, http::status::service_unavailable, "starting");
                    case Readiness::State::draining: break;
                }
                co_return probeAnswer(req, http::status::service_unavailable, "draining");
            }};
}

}  // namespace strovik
