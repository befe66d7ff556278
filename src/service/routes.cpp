#include "service/routes.hpp"

#include "platform/descriptors.hpp"
#include "platform/log.hpp"
#include "platform/static_files.hpp"
#include "records/answer_writer.hpp"
#include "service/intake.hpp"
#include "service/run_admission.hpp"
#include "service/status_run.hpp"

#include <algorithm>

namespace strovik {

namespace asio = boost::asio;

HttpLimits limitsFrom(const Config& cfg) {
    HttpLimits l;
    l.headerTimeout = std::chrono::seconds(cfg.headerTimeoutSeconds);
    l.bodyTimeout = std::chrono::seconds(cfg.bodyTimeoutSeconds);
    l.idleTimeout = std::chrono::seconds(cfg.idleTimeoutSeconds);
    l.maxHeaderBytes = static_cast<std::size_t>(cfg.maxHeaderBytes);
    l.maxBodyBytes = static_cast<std::size_t>(cfg.maxBodyBytes);
    l.maxConnections = cfg.maxConnections > 0 ? static_cast<std::size_t>(cfg.maxConnections)
                                              : connectionCapFor(openFilesLimit(), kDefaultMaxConnections);
    return l;
}

http::response<http::string_body> writeJson(const http::request<http::string_body>& req, const ApiResponse& resp) {
    http::response<http::string_body> res{http::status::ok, req.version()};
    res.set(http::field::content_type, "application/json");
    res.body() = renderApiResponse(resp);
    res.keep_alive(req.keep_alive());
    return res;
}

namespace {

asio::awaitable<void> runInto(ApiResponse& out, const App& app, const Context& ctx, const RequestPayload& req) {
    out = co_await runStatus(app, ctx, req);
}

// A refusal of the admission: answered at once, and the client may retry soon.
http::message_generator refuse(const http::request<http::string_body>& req, http::status status,
                               std::string_view message) {
    auto res = textResponse(req, status, message);
    res.set(http::field::retry_after, "1");
    return finish(std::move(res), req);
}

asio::awaitable<http::message_generator> handleStatus(const App& app, RunAdmission admission, HttpExchange& ex) {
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

    std::optional<RunAdmission::Ticket> ticket;
    switch (admission.admit(ex.peerAddress(), ticket)) {
        case RunAdmission::Verdict::admitted: break;
        case RunAdmission::Verdict::tooManyInFlight:
            co_return refuse(req, http::status::service_unavailable, "too many status requests in flight");
        case RunAdmission::Verdict::tooManyFromClient:
            co_return refuse(req, http::status::too_many_requests, "too many status requests from this address");
    }

    Context ctx = Context::withTimeout(std::chrono::seconds(app.cfg.requestTimeoutSeconds), ex.cancelSignal());
    ctx.replyBudget = app.replyBudget.get();
    if (app.cfg.logEnabled) ex.onWriteError = [](std::string_view e) { logf("encode response error: {}", e); };
    ApiResponse resp;
    co_await ex.watchingClient(runInto(resp, app, ctx, *payload));
    co_return finish(writeJson(req, resp), req);
}

}  // namespace

std::vector<Route> makeRoutes(const App& app) {
    std::vector<Route> routes;
    // One admission state for the endpoint, shared by every handler and
    // ticket, so a run that ends after the route table is gone still gives
    // its place back safely.
    RunAdmission admission(static_cast<std::size_t>(std::max<std::int64_t>(0, app.cfg.maxRunsInFlight)),
                           static_cast<std::size_t>(std::max<std::int64_t>(0, app.cfg.maxRunsPerClient)));
    routes.push_back({"/mc/status", [&app, admission](HttpExchange& ex) { return handleStatus(app, admission, ex); }});
    routes.push_back({"/iconcache/", [&app](HttpExchange& ex) -> asio::awaitable<http::message_generator> {
                          co_return serveStatic(ex.request(), app.cfg.iconFsPath, ex.remainder);
                      }});
    return routes;
}

}  // namespace strovik
