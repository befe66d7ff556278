#include "service/routes.hpp"

#include "platform/log.hpp"
#include "platform/static_files.hpp"
#include "service/intake.hpp"
#include "service/status_run.hpp"

namespace strovik {

namespace asio = boost::asio;

HttpLimits limitsFrom(const Config& cfg) {
    HttpLimits l;
    l.headerTimeout = std::chrono::seconds(cfg.HeaderTimeoutSeconds);
    l.bodyTimeout = std::chrono::seconds(cfg.BodyTimeoutSeconds);
    l.idleTimeout = std::chrono::seconds(cfg.IdleTimeoutSeconds);
    l.maxHeaderBytes = static_cast<std::size_t>(cfg.MaxHeaderBytes);
    l.maxBodyBytes = static_cast<std::size_t>(cfg.MaxBodyBytes);
    l.maxConnections = static_cast<std::size_t>(cfg.MaxConnections);
    return l;
}

http::response<http::string_body> writeJSON(const http::request<http::string_body>& req, const APIResponse& resp) {
    http::response<http::string_body> res{http::status::ok, req.version()};
    res.set(http::field::content_type, "application/json");
    res.body() = renderAPIResponse(resp);
    res.keep_alive(req.keep_alive());
    return res;
}

namespace {

asio::awaitable<void> runInto(APIResponse& out, const App& app, const Context& ctx, const RequestPayload& req) {
    out = co_await runStatus(app, ctx, req);
}

asio::awaitable<http::message_generator> handleStatus(const App& app, HttpExchange& ex) {
    const auto& req = ex.request();
    if (req.method_string() != "POST") co_return finish(textResponse(req, http::status::method_not_allowed, "POST only"), req);

    auto badRequest = [&](std::string_view message, bool keepAlive) {
        auto res = textResponse(req, http::status::bad_request, message);
        if (!keepAlive) res.keep_alive(false);
        return finish(std::move(res), req);
    };
    BodyStatus body = co_await ex.readBody();
    // An oversized or broken body is never read whole; the connection ends with the answer.
    if (body != BodyStatus::ok) co_return badRequest("invalid json", false);
    auto payload = decodeRequestPayload(ex.body());
    if (!payload) co_return badRequest("invalid json", true);
    if (auto problem = validateRequestPayload(*payload)) co_return badRequest(*problem, true);

    Context ctx = Context::withTimeout(std::chrono::seconds(app.cfg.RequestTimeoutSeconds), ex.cancelSignal());
    if (app.cfg.LogEnabled) ex.onWriteError = [](std::string_view e) { logf("encode response error: {}", e); };
    APIResponse resp;
    co_await ex.watchingClient(runInto(resp, app, ctx, *payload));
    co_return finish(writeJSON(req, resp), req);
}

}  // namespace

std::vector<Route> makeRoutes(const App& app) {
    std::vector<Route> routes;
    routes.push_back({"/mc/status", [&app](HttpExchange& ex) { return handleStatus(app, ex); }});
    routes.push_back({"/iconcache/", [&app](HttpExchange& ex) -> asio::awaitable<http::message_generator> {
                          co_return serveStatic(ex.request(), app.cfg.IconFSPath, ex.remainder);
                      }});
    return routes;
}

}  // namespace strovik
