// The HTTP server's own life cycle on a loop run by several threads.
#include "platform/http_server.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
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
                int fd = ::socket(AF_INET, SOCK_STREAM, 0);
                sockaddr_in sa{};
                sa.sin_family = AF_INET;
                sa.sin_port = htons(port);
                sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
                (void)::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
                ::close(fd);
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

}  // namespace
}  // namespace strovik
