/*
 * Runs the service inside the test process and talks to it over real sockets. The constructor
 * wires the app, starts listening, queues the accept coroutine and only then starts the threads
 * that run the event loop; the destructor takes this down in the opposite direction. Requests go
 * out as raw bytes, and parseResponse splits the raw answer into status, header block and body.
 * The app and the I/O context are shared by the loop threads and the test's own thread.
 */
#include "service_fixture.hpp"

#include "loopback_client.hpp"
#include "platform/random.hpp"
#include "proxy/proxy_list.hpp"
#include "service/request_observer.hpp"
#include "service/routes.hpp"
#include "service/settings.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <random>

namespace strovik::test {

namespace asio = boost::asio;
// Two I/O threads, so that the service runs its connections on strands as on
// a multi-core machine and the concurrent tests exercise them.
constexpr unsigned kThreads = 2;

std::filesystem::path makeTempDir(const std::string& prefix) {
    // mkdtemp overwrites the trailing XXXXXX in place, so the template has to be a writable
    // string.
    std::string tmpl = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
    char* made = ::mkdtemp(tmpl.data());
    if (made == nullptr) throw std::runtime_error("mkdtemp failed");
    return made;
}

ServiceFixture::ServiceFixture(Config cfg) : dir_(makeTempDir("strovik-svc")) {
    if (!initRandomSource()) throw std::runtime_error("sodium_init failed");
    // A path equal to the Config default counts as not given, so a test that passes the default
    // explicitly is redirected too.
    if (cfg.iconFsPath == Config{}.iconFsPath) cfg.iconFsPath = (dir_ / "icons").string();
    if (cfg.iconDbPath == Config{}.iconDbPath) cfg.iconDbPath = (dir_ / "icons.db").string();
    configureApp(app_, std::move(cfg));
    app_.proxies = newProxyPool();
    if (app_.cfg.useProxy) {
        auto loaded = loadProxies(*app_.proxies, app_.cfg.proxyListPath);
        if (!loaded) throw std::runtime_error("proxies: " + loaded.error().text());
    }
    app_.dnsResolver = makeDnsResolver(dnsResolverSettings(app_.cfg));
    auto icons = openIconStore(iconStoreSettings(app_.cfg));
    if (!icons) throw std::runtime_error("icon db: " + icons.error().text());
    app_.iconDb = std::move(*icons);
    app_.replyBudget = std::make_unique<ReplyBudget>(static_cast<std::size_t>(app_.cfg.replyMemoryBudgetBytes));
    if (app_.cfg.metricsEnabled) app_.metrics = std::make_unique<Metrics>(app_);
    std::vector<Route> routes = makeRoutes(app_);
    // Must come before the server is made, because that call moves the routes away.
    HttpObserver observer = requestObserver(app_, routes);
    server_ = std::make_unique<HttpServer>(ioc_, limitsFrom(app_.cfg), std::move(routes), kThreads);
    server_->observe(std::move(observer));
    // Port 0 lets the kernel choose a free port, which is read back from the bound socket below.
    auto err = server_->listen({asio::ip::make_address("127.0.0.1"), 0});
    if (err) throw std::runtime_error(*err);
    port_ = server_->localEndpoint().port();
    // Spawned before the threads start: run() returns at once when the context has no work.
    asio::co_spawn(ioc_, server_->serve(), asio::detached);
    app_.readiness.markReady();
    for (unsigned i = 0; i < kThreads; ++i) threads_.emplace_back([this] { ioc_.run(); });
}

ServiceFixture::~ServiceFixture() {
    // The wait that follows is bounded at 200 rounds of 25 ms, about 5 s, so a stuck request
    // cannot hang the test run.
    server_->stop();
    // Give runs in flight a moment to finish before the loop stops.
    for (int i = 0; i < 200 && server_->requestsInFlight() > 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    ioc_.stop();
    for (auto& t : threads_) t.join();
    // Only after the joins, when no loop thread can still be inside the server.
    server_.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
}

void dumpAnswer(const std::string& raw) {
    const char* dir = std::getenv("STROVIK_ANSWER_DUMP_DIR");
    if (dir == nullptr || *dir == '\0') return;
    ParsedResponse r = parseResponse(raw);
    if (r.status != 200 || r.header("Content-Type") != "application/json") return;
    static std::atomic<unsigned> counter{0};
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    // The process id separates test binaries running in parallel, the atomic counter separates
    // answers within one process.
    const std::string name = "answer-" + std::to_string(::getpid()) + "-" + std::to_string(counter++) + ".json";
    std::ofstream(std::filesystem::path(dir) / name, std::ios::binary) << r.body;
}

std::string ServiceFixture::postStatus(const std::string& body) {
    std::string req = "POST /mc/status HTTP/1.1\r\nHost: test\r\nContent-Type: application/json\r\nConnection: close\r\n"
                      "Content-Length: " +
                      std::to_string(body.size()) + "\r\n\r\n" + body;
    // The request asks for Connection: close, so the read ends when the server closes and not at
    // the 60 s limit.
    std::string raw = rawExchange(port_, req, std::chrono::milliseconds(60000));
    dumpAnswer(raw);
    return raw;
}

std::string rawExchange(unsigned short port, const std::string& bytes, std::chrono::milliseconds timeout) {
    return exchangeWith("127.0.0.1", port, bytes, timeout);
}

std::string ParsedResponse::header(const std::string& name) const {
    std::size_t pos = 0;
    while (pos < headers.size()) {
        auto eol = headers.find("\r\n", pos);
        if (eol == std::string::npos) eol = headers.size();
        std::string line = headers.substr(pos, eol - pos);
        auto colon = line.find(':');
        // The length check keeps a prefix from matching: "Content" does not find "Content-Length".
        // The status line passes through this loop too, and is skipped when it has no colon.
        if (colon != std::string::npos && colon == name.size() &&
            strncasecmp(line.c_str(), name.c_str(), name.size()) == 0) {
            auto v = line.substr(colon + 1);
            while (!v.empty() && v.front() == ' ') v.erase(0, 1);
            return v;
        }
        pos = eol + 2;
    }
    return {};
}

ParsedResponse parseResponse(const std::string& raw) {
    ParsedResponse r;
    auto end = raw.find("\r\n\r\n");
    // "HTTP/1.1 200" is 12 characters, with the code at offset 9. Shorter input, or input without
    // the blank line, gives status 0 and empty fields.
    if (raw.size() < 12 || end == std::string::npos) return r;
    r.status = std::atoi(raw.substr(9, 3).c_str());
    // Keeps the CRLF of the last header line but not the blank line.
    r.headers = raw.substr(0, end + 2);
    std::string rest = raw.substr(end + 4);
    std::string len = r.header("Content-Length");
    if (!len.empty()) {
        std::size_t n = std::stoul(len);
        // Bytes beyond the declared length are dropped; a body cut short is returned as far as it
        // came.
        r.body = rest.substr(0, std::min(n, rest.size()));
    } else {
        r.body = rest;
    }
    return r;
}

}  // namespace strovik::test
