#include "service/routes.hpp"

#include "platform/descriptors.hpp"
#include "platform/log.hpp"
#include "platform/static_files.hpp"
#include "records/answer_writer.hpp"
#include "service/cors.hpp"
#include "service/health.hpp"
#include "service/intake.hpp"
#include "service/result_cache.hpp"
#include "service/run_admission.hpp"
#include "service/status_run.hpp"
#include "service/stored_icons.hpp"
#include "service/ui_page.hpp"

#include <fmt/format.h>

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

namespace {

http::response<http::string_body> jsonResponse(const http::request<http::string_body>& req, std::string body) {
    http::response<http::string_body> res{http::status::ok, req.version()};
    res.set(http::field::content_type, "application/json");
    res.body() = std::move(body);
    res.keep_alive(req.keep_alive());
    return res;
}

}  // namespace

http::response<http::string_body> writeJson(const http::request<http::string_body>& req, const ApiResponse& resp) {
    return jsonResponse(req, renderApiResponse(resp));
}

namespace {

using Response = http::response<http::string_body>;

// A refusal of the admission: answered at once, and the client may retry soon.
Response refuse(const http::request<http::string_body>& req, http::status status, std::string_view message) {
    auto res = textResponse(req, status, message);
    res.set(http::field::retry_after, "1");
    return res;
}

Response refusal(const http::request<http::string_body>& req, RunAdmission::Verdict verdict) {
    if (verdict == RunAdmission::Verdict::tooManyFromClient)
        return refuse(req, http::status::too_many_requests, "too many status requests from this address");
    return refuse(req, http::status::service_unavailable, "too many status requests in flight");
}

// The context of one status request: its deadline, its client's
// cancellation and the shared reply budget.
Context requestContext(const App& app, const HttpExchange& ex) {
    Context ctx = Context::withTimeout(std::chrono::seconds(app.cfg.requestTimeoutSeconds), ex.cancelSignal());
    ctx.replyBudget = app.replyBudget.get();
    return ctx;
}

// From here on the answer is a run's: a failure to write it is worth a line.
void logWriteErrors(const App& app, HttpExchange& ex) {
    if (app.cfg.logEnabled) ex.onWriteError = [](std::string_view e) { logf("encode response error: {}", e); };
}

// The same request, byte for byte in what the answer echoes: edition, addr
// and port as validated (a port given as 25565 and none at all differ), and
// the GS4 query asked for, whose answer holds more.
std::string cacheKey(const RequestPayload& p) {
    std::string key =
        fmt::format("{}\n{}:{}\n{}", p.type, p.addr.size(), p.addr, p.port ? std::to_string(*p.port) : "-");
    if (p.query) fmt::format_to(std::back_inserter(key), "\nquery:{}", p.queryPort ? std::to_string(*p.queryPort) : "-");
    return key;
}

asio::awaitable<void> waitInto(ResultCache::Body& out, ResultCache& cache, const ResultCache::Join& j,
                               const Context& ctx) {
    co_await cache.wait(j, ctx, out);
}

// With the cache on, every answer says how long it stays fresh, and one
// taken from the cache how old it is. A request waiting on a run that was
// under way when it came gets that run's answer as a fresh one. An answer
// that was not shared (its wait ended first) was never kept: max-age=0.
asio::awaitable<Response> answerShared(const App& app, ResultCache& cache, RunAdmission& admission, HttpExchange& ex,
                                       const RequestPayload& payload) {
    const auto& req = ex.request();
    const Context ctx = requestContext(app, ex);
    const auto peer = ex.peerAddress();
    const auto executor = co_await asio::this_coro::executor;
    ResultCache::Admit admit = [&](std::optional<RunAdmission::Ticket>& ticket) {
        return admission.admit(peer, ticket);
    };
    ResultCache::RunBody run = [&app, payload](const Context& runCtx) -> asio::awaitable<std::string> {
        ApiResponse resp;
        co_await runStatusInto(resp, app, runCtx, payload);
        co_return renderApiResponse(resp);
    };
    const std::string key = cacheKey(payload);
    ResultCache::Join j = cache.join(key, ctx, executor, admit, std::move(run));
    if (j.refused) co_return refusal(req, *j.refused);
    if (app.metrics) app.metrics->countCacheLookup(j.hit.has_value());
    logWriteErrors(app, ex);

    const auto ttl = std::chrono::duration_cast<std::chrono::seconds>(cache.settings().ttl).count();
    std::string body;
    std::optional<std::int64_t> age;
    std::int64_t maxAge = ttl;
    if (j.hit) {
        body = *j.hit->body;
        age = std::chrono::duration_cast<std::chrono::seconds>(j.hit->age).count();
        maxAge = std::max<std::int64_t>(0, ttl - *age);
    } else {
        ResultCache::Body shared;
        co_await ex.watchingClient(waitInto(shared, cache, j, ctx));
        if (shared) {
            body = *shared;
        } else {
            // No shared answer: the wait outlived this request's deadline or
            // its client, so a run of its own fails at every step at once
            // and answers what a lone run out of time would have. (A shared
            // run that threw leaves a live context: then it is a real run.)
            ApiResponse resp;
            co_await ex.watchingClient(runStatusInto(resp, app, ctx, payload));
            body = renderApiResponse(resp);
            maxAge = 0;
        }
    }
    auto res = jsonResponse(req, std::move(body));
    res.set(http::field::cache_control, fmt::format("max-age={}", maxAge));
    if (age) res.set(http::field::age, std::to_string(*age));
    co_return res;
}

// A coroutine of its own, so that its frame holds copies rather than
// references into the route's handler.
asio::awaitable<http::message_generator> serveIcons(const App& app, StaticOptions options, HttpExchange& ex) {
    co_return serveStatic(ex.request(), app.cfg.iconFsPath, ex.remainder, options);
}

asio::awaitable<Response> answerStatus(const App& app, RunAdmission& admission,
                                       const std::shared_ptr<ResultCache>& cache, HttpExchange& ex) {
    const auto& req = ex.request();
    auto badRequest = [&](std::string_view message, bool keepAlive) {
        auto res = textResponse(req, http::status::bad_request, message);
        if (!keepAlive) res.keep_alive(false);
        return res;
    };
    std::optional<BodyStatus> atHand = ex.bodyAtHand();
    const BodyStatus body = atHand ? *atHand : co_await ex.readBody();
    // An oversized or broken body is never read whole; the connection ends with the answer.
    if (body != BodyStatus::ok) co_return badRequest("invalid json", false);
    auto payload = decodeRequestPayload(ex.body());
    if (!payload) co_return badRequest("invalid json", true);
    if (auto problem = validateRequestPayload(*payload)) co_return badRequest(*problem, true);
    if (cache) co_return co_await answerShared(app, *cache, admission, ex, *payload);

    std::optional<RunAdmission::Ticket> ticket;
    if (auto verdict = admission.admit(ex.peerAddress(), ticket); verdict != RunAdmission::Verdict::admitted)
        co_return refusal(req, verdict);

    const Context ctx = requestContext(app, ex);
    logWriteErrors(app, ex);
    ApiResponse resp;
    co_await ex.watchingClient(runStatusInto(resp, app, ctx, *payload));
    co_return writeJson(req, resp);
}

// Every answer of the endpoint, refusals included, carries the CORS headers
// for an allowed origin: a page that cannot read a 429 cannot back off.
asio::awaitable<http::message_generator> handleStatus(const App& app, RunAdmission admission,
                                                      std::shared_ptr<ResultCache> cache,
                                                      std::shared_ptr<const CorsPolicy> cors, HttpExchange& ex) {
    const auto& req = ex.request();
    // A 204 has no body and, unlike what finish would add, no Content-Length.
    if (cors->enabled() && req.method() == http::verb::options) co_return http::message_generator(cors->preflight(req));
    Response res;
    if (req.method_string() != "POST") {
        res = textResponse(req, http::status::method_not_allowed, "POST only");
        res.set(http::field::allow, cors->enabled() ? "POST, OPTIONS" : "POST");
    } else {
        res = co_await answerStatus(app, admission, cache, ex);
    }
    cors->decorate(req, res);
    co_return finish(std::move(res), req);
}

}  // namespace

std::vector<Route> makeRoutes(const App& app) {
    std::vector<Route> routes;
    // One admission state for the endpoint, shared by every handler and
    // ticket, so a run that ends after the route table is gone still gives
    // its place back safely.
    RunAdmission admission(static_cast<std::size_t>(std::max<std::int64_t>(0, app.cfg.maxRunsInFlight)),
                           static_cast<std::size_t>(std::max<std::int64_t>(0, app.cfg.maxRunsPerClient)));
    // Likewise one result cache, kept alive by the runs it started.
    std::shared_ptr<ResultCache> cache;
    if (app.cfg.resultCacheSeconds > 0)
        cache = std::make_shared<ResultCache>(
            ResultCacheSettings{std::chrono::seconds(app.cfg.resultCacheSeconds),
                                static_cast<std::size_t>(std::max<std::int64_t>(0, app.cfg.resultCacheMaxEntries)),
                                static_cast<std::size_t>(std::max<std::int64_t>(0, app.cfg.resultCacheMaxBytes))});
    auto cors = std::make_shared<const CorsPolicy>(app.cfg.corsAllowOrigins);
    routes.push_back({"/mc/status", [&app, admission, cache, cors](HttpExchange& ex) {
                          return handleStatus(app, admission, cache, cors, ex);
                      }});
    // A stored icon file never changes under its name (a new icon is a new
    // version, so a new name): caches may keep it for good.
    StaticOptions iconFiles{.fileCacheControl = "public, max-age=31536000, immutable",
                            .listDirectories = app.cfg.iconDirListing};
    if (app.iconDb && app.iconDb->servesIcons()) {
        routes.push_back({"/iconcache/", [&app, iconFiles](HttpExchange& ex) {
                              return serveStoredIcon(*app.iconDb, iconFiles.fileCacheControl, ex);
                          }});
    } else {
        routes.push_back(
            {"/iconcache/", [&app, iconFiles](HttpExchange& ex) { return serveIcons(app, iconFiles, ex); }});
    }
    routes.push_back(healthzRoute());
    routes.push_back(readyzRoute(app.readiness, app.iconDb.get()));
    routes.push_back(uiRoute());
    if (app.metrics) routes.push_back(metricsRoute(*app.metrics));
    return routes;
}

}  // namespace strovik
