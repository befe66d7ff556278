/*
 * Turns the app's metrics and access log setting into one callback that feeds whichever of the two
 * is on.
 */
#include "service/request_observer.hpp"

#include <memory>

namespace strovik {

HttpObserver requestObserver(const App& app, const std::vector<Route>& routes, AccessLog::Sink sink) {
    Metrics* metrics = app.metrics.get();
    if (metrics != nullptr) metrics->nameRoutes(routes);
    std::shared_ptr<const AccessLog> log;
    if (app.cfg.accessLog != AccessLogFormat::off) log = std::make_shared<const AccessLog>(app.cfg.accessLog, std::move(sink));
    if (metrics == nullptr && log == nullptr) return {};
    HttpObserver o;
    // An id only means something where it is logged.
    o.requestIds = log != nullptr;
    // The callback borrows the metrics, which must outlive it, but shares ownership of the log,
    // which no one else holds once this returns.
    o.answered = [metrics, log](const HttpAccess& a) {
        if (metrics != nullptr) metrics->countRequest(a.route, a.status);
        if (log != nullptr) log->write(a);
    };
    return o;
}

}  // namespace strovik
