// The status endpoint under load, through real sockets: runs in flight in all
// and per client address, the memory budget of game-server replies, and a
// service that runs out of file descriptors.
#include "fake_game_servers.hpp"
#include "service/routes.hpp"
#include "service_fixture.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fcntl.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <list>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace strovik {
namespace {

using namespace std::chrono_literals;
using test::FakeBedrockServer;
using test::FakeJavaServer;
using test::parseResponse;
using test::ServiceFixture;

std::string statusRequest(const std::string& body) {
    return "POST /mc/status HTTP/1.1\r\nHost: test\r\nContent-Type: application/json\r\nConnection: close\r\n"
           "Content-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
}

// One request from a chosen loopback source address; the whole raw answer.
std::string postFrom(const char* source, unsigned short port, const std::string& body) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return {};
    sockaddr_in from{};
    from.sin_family = AF_INET;
    ::inet_pton(AF_INET, source, &from.sin_addr);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
        ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        ::close(fd);
        return {};
    }
    const std::string req = statusRequest(body);
    if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) {
        ::close(fd);
        return {};
    }
    std::string out;
    char buf[8192];
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 15000) <= 0) break;
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return out;
}

bool waitFor(const std::function<bool()>& cond) {
    for (int i = 0; i < 1000; ++i) {
        if (cond()) return true;
        std::this_thread::sleep_for(10ms);
    }
    return cond();
}

// A status request for a Bedrock server that swallows its ping: the run
// waits out the query's 2-second deadline.
std::string silentBody(const FakeBedrockServer& s) {
    return R"({"type":"bedrock","addr":"127.0.0.1:)" + std::to_string(s.port()) + R"("})";
}
// A run that ends at once: nothing listens on port 1, the other targets refuse.
const std::string kQuickBody = R"({"type":"bedrock","addr":"127.0.0.1:1"})";

// Requests started in the background, each answer kept.
class Background {
public:
    void post(std::function<std::string()> send) {
        answers_.emplace_back();
        threads_.emplace_back([send = std::move(send), &slot = answers_.back()] { slot = send(); });
    }
    std::vector<std::string> join() {
        for (auto& t : threads_) t.join();
        threads_.clear();
        return {answers_.begin(), answers_.end()};
    }
    ~Background() {
        for (auto& t : threads_) t.join();
    }

private:
    std::list<std::string> answers_;  // stable addresses while threads write
    std::vector<std::thread> threads_;
};

void expectRefused(const std::string& raw, int status, const std::string& text) {
    auto r = parseResponse(raw);
    EXPECT_EQ(r.status, status) << raw;
    EXPECT_EQ(r.header("Retry-After"), "1");
    EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(r.body, text + "\n");
}

TEST(LoadLimits, StatusRequestsBeyondRunsInFlightAre503AndStartNoRun) {
    FakeBedrockServer silent(FakeBedrockServer::silent());
    Config cfg;
    cfg.MaxRunsInFlight = 2;
    ServiceFixture svc(cfg);
    Background held;
    for (int i = 0; i < 2; ++i) held.post([&] { return svc.postStatus(silentBody(silent)); });
    ASSERT_TRUE(waitFor([&] { return silent.queries() == 2; }));

    expectRefused(svc.postStatus(silentBody(silent)), 503, "too many status requests in flight");
    expectRefused(svc.postStatus(kQuickBody), 503, "too many status requests in flight");
    // The body is checked first: a bad request still hears why.
    EXPECT_EQ(parseResponse(svc.postStatus(R"({"type":"java"})")).status, 400);
    EXPECT_EQ(parseResponse(svc.postStatus("{")).status, 400);
    EXPECT_EQ(silent.queries(), 2);  // no refused request reached a game server

    for (const auto& a : held.join()) EXPECT_EQ(parseResponse(a).status, 200);
    // Ended runs gave their places back.
    EXPECT_EQ(parseResponse(svc.postStatus(kQuickBody)).status, 200);
}

TEST(LoadLimits, StatusRequestsBeyondAClientsShareAre429) {
    FakeBedrockServer silent(FakeBedrockServer::silent());
    Config cfg;
    cfg.MaxRunsPerClient = 1;
    ServiceFixture svc(cfg);
    Background held;
    held.post([&] { return postFrom("127.0.0.1", svc.port(), silentBody(silent)); });
    ASSERT_TRUE(waitFor([&] { return silent.queries() == 1; }));

    expectRefused(postFrom("127.0.0.1", svc.port(), kQuickBody), 429, "too many status requests from this address");
    EXPECT_EQ(parseResponse(postFrom("127.0.0.1", svc.port(), "{")).status, 400);
    // Another address has a share of its own.
    EXPECT_EQ(parseResponse(postFrom("127.0.0.2", svc.port(), kQuickBody)).status, 200);
    EXPECT_EQ(silent.queries(), 1);

    for (const auto& a : held.join()) EXPECT_EQ(parseResponse(a).status, 200);
    EXPECT_EQ(parseResponse(postFrom("127.0.0.1", svc.port(), kQuickBody)).status, 200);
}

// The favicon makes up the size of a valid status document.
std::string bigStatus(std::size_t faviconBytes) {
    return R"({"version":{"name":"big","protocol":767},"players":{"max":1,"online":0},"description":"big",)"
           R"("favicon":"data:image/png;base64,)" +
           std::string(faviconBytes, 'A') + R"("})";
}

TEST(LoadLimits, AReplyPastTheMemoryBudgetFailsItsQueryInTheAnswer) {
    FakeJavaServer big(test::javaReply(bigStatus(256 * 1024)));
    Config cfg;
    cfg.ReplyMemoryBudgetBytes = 64 * 1024;
    ServiceFixture svc(cfg);
    const std::string port = std::to_string(big.port());
    auto r = parseResponse(svc.postStatus(R"({"type":"java","addr":"127.0.0.1:)" + port + R"("})"));
    ASSERT_EQ(r.status, 200);
    EXPECT_NE(r.body.find(R"("error": "reply memory budget exhausted")"), std::string::npos) << r.body;
    EXPECT_NE(r.body.find("input_addr java@" + port + " failed: reply memory budget exhausted"), std::string::npos);
    EXPECT_EQ(big.queries(), 1);
    EXPECT_EQ(svc.app().replyBudget->held(), 0u);
}

// Sets the soft open-files limit for a scope and puts the old one back.
class OpenFilesLimit {
public:
    explicit OpenFilesLimit(rlim_t soft) {
        if (::getrlimit(RLIMIT_NOFILE, &saved_) != 0) throw std::runtime_error("getrlimit");
        rlimit lowered = saved_;
        lowered.rlim_cur = soft;
        if (::setrlimit(RLIMIT_NOFILE, &lowered) != 0) throw std::runtime_error("setrlimit");
    }
    ~OpenFilesLimit() { ::setrlimit(RLIMIT_NOFILE, &saved_); }
    OpenFilesLimit(const OpenFilesLimit&) = delete;
    OpenFilesLimit& operator=(const OpenFilesLimit&) = delete;

private:
    rlimit saved_{};
};

// The smallest soft limit that leaves exactly `free` descriptor numbers
// unused below it.
rlim_t limitLeaving(int free) {
    std::vector<int> listed;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd"))
        listed.push_back(std::stoi(e.path().filename().string()));
    std::set<int> open;  // without the listing's own descriptor, closed by now
    for (int fd : listed)
        if (::fcntl(fd, F_GETFD) != -1) open.insert(fd);
    int unused = 0;
    for (int n = 0;; ++n) {
        if (!open.count(n) && ++unused == free) return static_cast<rlim_t>(n + 1);
    }
}

TEST(LoadLimits, WithoutDescriptorsLeftQueriesSayTheServiceIsOutOfThem) {
    FakeJavaServer java(test::javaReply(R"({"version":{"name":"ok","protocol":767},"description":"hi"})"));
    ServiceFixture svc;
    const std::string port = std::to_string(java.port());
    const std::string body = R"({"type":"java","addr":"127.0.0.1:)" + port + R"("})";
    std::string raw;
    {
        // Room for the client's socket and the service's end of it, and for
        // nothing the run opens.
        OpenFilesLimit lowered(limitLeaving(2));
        raw = test::rawExchange(svc.port(), statusRequest(body), 20000ms);
    }
    auto r = parseResponse(raw);
    ASSERT_EQ(r.status, 200) << raw;
    EXPECT_NE(r.body.find(R"("error": "service out of file descriptors")"), std::string::npos) << r.body;
    EXPECT_NE(r.body.find("input_addr java@" + port + " failed: service out of file descriptors"), std::string::npos);
    EXPECT_NE(r.body.find("extra_bedrock_a bedrock@19132 failed: service out of file descriptors"),
              std::string::npos);
    EXPECT_EQ(java.connections(), 0);

    // With descriptors again, the same request reaches the server.
    r = parseResponse(svc.postStatus(body));
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.body.find("service out of file descriptors"), std::string::npos) << r.body;
    EXPECT_EQ(java.queries(), 1);
}

TEST(LoadLimits, TheDefaultConnectionCapFollowsTheOpenFilesLimit) {
    Config cfg;
    {
        OpenFilesLimit lowered(1064);
        EXPECT_EQ(limitsFrom(cfg).maxConnections, (1064u - 64u) / 4u);
        cfg.MaxConnections = 7;  // set by the operator: taken as given
        EXPECT_EQ(limitsFrom(cfg).maxConnections, 7u);
    }
    cfg.MaxConnections = 0;
    EXPECT_LE(limitsFrom(cfg).maxConnections, kDefaultMaxConnections);
}

}  // namespace
}  // namespace strovik
