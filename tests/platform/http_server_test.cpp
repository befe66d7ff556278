// The HTTP server on its own: its life cycle on a loop run by several
// threads, and redirects of request targets in absolute form.
#include "platform/http_server.hpp"

#include "loopback_client.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <stdexcept>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace strovik {
namespace {

namespace asio = boost::asio;

// stop() comes from another thread than the loop's while clients keep
// connecting; serve() must end cleanly every time (run under ThreadSanitizer
// this is also the check that the acceptor is only used on its strand).
TEST(HttpServerStop, EndsServeOnAMultiThreadedLoop) {
    constexpr unsigned kThreads = 4;
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        asio::io_context ioc;
        HttpServer server(ioc, HttpLimits{}, {}, kThreads);
        ASSERT_EQ(server.listen({asio::ip::make_address("127.0.0.1"), 0}), std::nullopt);
        const unsigned short port = server.localEndpoint().port();
        std::atomic<bool> ended{false};
        std::optional<std::string> failure = "not ended";
        asio::co_spawn(ioc, server.serve(), [&](std::exception_ptr e, std::optional<std::string> r) {
            failure = e ? std::optional<std::string>("exception") : r;
            ended = true;
        });
        std::vector<std::thread> threads;
        for (unsigned i = 0; i < kThreads; ++i) threads.emplace_back([&] { ioc.run(); });
        std::atomic<bool> stopClients{false};
        std::thread client([&] {
            while (!stopClients) {
                const int fd = test::connectTo("127.0.0.1", port, std::chrono::seconds(1));
                if (fd >= 0) ::close(fd);
            }
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(round % 5));
        server.stop();
        stopClients = true;
        client.join();
        for (auto& t : threads) t.join();  // the loop runs out of work once serving has ended
        EXPECT_TRUE(ended);
        EXPECT_EQ(failure, std::nullopt);
    }
}

// A server on its own loop thread with the given routes.
class RunningServer {
public:
    explicit RunningServer(std::vector<Route> routes, HttpObserver observer = {})
        : server_(ioc_, HttpLimits{}, std::move(routes), 1) {
        server_.observe(std::move(observer));
        if (server_.listen({asio::ip::make_address("127.0.0.1"), 0})) throw std::runtime_error("listen");
        asio::co_spawn(ioc_, server_.serve(), [](std::exception_ptr, std::optional<std::string>) {});
        thread_ = std::thread([this] { ioc_.run(); });
    }
    ~RunningServer() {
        server_.stop();
        thread_.join();
    }
    // Sends one request and reads the whole answer (the request asks to close).
    std::string exchange(const std::string& request) {
        return test::exchangeWith("127.0.0.1", server_.localEndpoint().port(), request, std::chrono::seconds(10));
    }

private:
    asio::io_context ioc_;
    HttpServer server_;
    std::thread thread_;
};

// An absolute-form target keeps its query through the redirect of a bare
// prefix, also when the cleaned path is long enough to live on the heap.
TEST(HttpServerRedirect, AbsoluteFormToABarePrefixKeepsTheQuery) {
    const std::string prefix = "/a-prefix-longer-than-the-inline-buffer";
    RunningServer s({{prefix + "/", [](HttpExchange& ex) -> asio::awaitable<http::message_generator> {
                          co_return finish(textResponse(ex.request(), http::status::ok, "ok"), ex.request());
                      }}});
    const std::string query = "q=" + std::string(100, 'x');
    std::string raw = s.exchange("GET http://t" + prefix + "?" + query + " HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(raw.rfind("HTTP/1.1 301", 0), 0u) << raw;
    EXPECT_NE(raw.find("\r\nLocation: " + prefix + "/?" + query + "\r\n"), std::string::npos) << raw;
}

asio::awaitable<http::message_generator> answerOk(HttpExchange& ex) {
    co_return finish(textResponse(ex.request(), http::status::ok, "ok"), ex.request());
}

// The observer hears of every answer, the server's own refusals and
// redirects included, as it went on the wire; the id it is told is the one
// the client got, right after the status line.
TEST(HttpServerObserver, ToldEveryAnswerAsWritten) {
    struct Seen {
        std::string id, method, path;
        int route;
        unsigned status;
        std::uint64_t bytes;
    };
    std::mutex mu;
    std::vector<Seen> seen;
    HttpObserver observer{true, [&](const HttpAccess& a) {
                              std::lock_guard lock(mu);
                              seen.push_back({std::string(a.requestId), std::string(a.method), std::string(a.path),
                                              a.route, a.status, a.bytes});
                          }};
    RunningServer s({{"/ok", answerOk}, {"/dir/", answerOk}}, observer);
    const struct {
        std::string target;
        unsigned status;
        int route;
        std::string path;
    } cases[] = {
        {"/ok?secret=1", 200, 0, "/ok"},
        {"/dir/x%20y", 200, 1, "/dir/x y"},
        {"/dir?secret=1", 301, 1, "/dir"},
        {"/a/../ok?secret=1", 301, -1, "/a/../ok"},
        {"/nothing", 404, -1, "/nothing"},
        {"", 400, -1, ""},  // not a request line at all
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        const std::string request = c.target.empty() ? std::string("NOT HTTP\r\n\r\n")
                                                     : "GET " + c.target + " HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n";
        const std::string raw = s.exchange(request);
        std::lock_guard lock(mu);
        ASSERT_FALSE(seen.empty());
        const Seen got = seen.back();
        seen.clear();
        EXPECT_EQ(raw.rfind("HTTP/1.1 " + std::to_string(c.status) + " ", 0), 0u) << raw;
        EXPECT_EQ(got.status, c.status);
        EXPECT_EQ(got.route, c.route);
        EXPECT_EQ(got.path, c.path);
        EXPECT_EQ(got.method, c.target.empty() ? "" : "GET");
        EXPECT_EQ(got.bytes, raw.size());
        EXPECT_EQ(got.id.size(), 16u);
        EXPECT_EQ(raw.substr(raw.find("\r\n") + 2, got.id.size() + 16), "X-Request-Id: " + got.id + "\r\n") << raw;
    }
}

// Watching without ids changes no byte of an answer.
TEST(HttpServerObserver, WithoutIdsAnswersStayTheSame) {
    std::atomic<int> told{0};
    RunningServer plain({{"/ok", answerOk}});
    RunningServer watched({{"/ok", answerOk}}, HttpObserver{false, [&](const HttpAccess&) { ++told; }});
    for (const char* target : {"/ok", "/ok/", "/missing"}) {
        SCOPED_TRACE(target);
        const std::string request = std::string("GET ") + target + " HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n";
        EXPECT_EQ(watched.exchange(request), plain.exchange(request));
    }
    EXPECT_EQ(told, 3);
}

}  // namespace
}  // namespace strovik
