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
    explicit RunningServer(std::vector<Route> routes) : server_(ioc_, HttpLimits{}, std::move(routes), 1) {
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

}  // namespace
}  // namespace strovik
