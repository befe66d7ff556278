// The status endpoint under load, through real sockets: runs in flight in all
// and per client address, the memory budget of game-server replies, and a
// service that runs out of file descriptors.
#include "fake_game_servers.hpp"
#include "loopback_client.hpp"
#include "service/routes.hpp"
#include "service_fixture.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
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
    const int fd = test::connectTo("127.0.0.1", port, std::chrono::seconds(15), source);
    if (fd < 0) return {};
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
    cfg.maxRunsInFlight = 2;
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
    cfg.maxRunsPerClient = 1;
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
    cfg.replyMemoryBudgetBytes = 64 * 1024;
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

// The service binary as a child process whose open-files limit (soft and
// hard) starts at `openFiles`, stopped by its own process id.
class ServiceProcess {
public:
    ServiceProcess(const std::string& binary, const std::filesystem::path& dir, rlim_t openFiles)
        : port_(test::freeLoopbackPort()), logPath_(dir / "service.log") {
        std::vector<std::string> env = {
            "HTTP_ADDR=127.0.0.1", "HTTP_PORT=" + std::to_string(port_), "LOG_ENABLED=true", "ICON_BASE_URL=",
            "ICON_FS_PATH=" + (dir / "icons").string(), "ICON_DB_PATH=" + (dir / "icons.db").string(),
            "DNS_ADDR=127.0.0.1", "DNS_PORT=1",
        };
        for (const char* pass : {"PATH", "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
            if (const char* v = std::getenv(pass)) env.push_back(std::string(pass) + "=" + v);
        }
        // Everything the child needs is made before fork: it only execs.
        std::vector<char*> envp;
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        std::string bin = binary;
        char* argv[] = {bin.data(), nullptr};
        const std::string cwd = dir.string();
        const int logFd = ::open(logPath_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        const rlimit limit{openFiles, openFiles};
        pid_ = ::fork();
        if (pid_ == 0) {
            if (::chdir(cwd.c_str()) != 0 || ::setrlimit(RLIMIT_NOFILE, &limit) != 0) ::exit(126);
            if (logFd >= 0) {
                ::dup2(logFd, 1);
                ::dup2(logFd, 2);
            }
            ::execve(bin.c_str(), argv, envp.data());
            ::exit(127);
        }
        if (logFd >= 0) ::close(logFd);
    }
    ~ServiceProcess() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }
    ServiceProcess(const ServiceProcess&) = delete;
    ServiceProcess& operator=(const ServiceProcess&) = delete;

    std::uint16_t port() const { return port_; }
    std::string log() const {
        std::ifstream in(logPath_);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

    bool waitReady() {
        return waitFor([&] {
            return test::acceptsConnections(port_);
        });
    }
    // SIGTERM and the exit status of an orderly stop.
    int stop() {
        ::kill(pid_, SIGTERM);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

private:
    pid_t pid_ = -1;
    std::uint16_t port_;
    std::filesystem::path logPath_;
};

TEST(LoadLimits, StartUpTellsItsOpenFilesLimitAndTheConnectionCapFromIt) {
    const std::string binary = std::string(STROVIK_BINARY_DIR) + "/strovik";
    if (!std::filesystem::exists(binary)) GTEST_SKIP() << "service binary not built: " << binary;
    const auto dir = test::makeTempDir("strovik-fds");
    struct Cleanup {
        std::filesystem::path d;
        ~Cleanup() {
            std::error_code ec;
            std::filesystem::remove_all(d, ec);
        }
    } cleanup{dir};

    ServiceProcess svc(binary, dir, 1064);
    ASSERT_TRUE(svc.waitReady()) << svc.log();
    EXPECT_NE(svc.log().find("Open files limit 1064, connection cap 250\n"), std::string::npos) << svc.log();
    EXPECT_EQ(svc.stop(), 0) << svc.log();
}

// Fails socket() with EMFILE in every thread but the one that armed it, as a
// service that has used up its descriptors sees it; the test's own client
// sockets keep working.
//
// Exhausting the real limit cannot serve here: the undefined-behaviour
// sanitizer checks a dynamic type by writing through a pipe, which a process
// out of descriptors cannot open, and then reports a fault that is not there.
std::atomic<bool> gStarved{false};
std::atomic<std::thread::id> gUnstarvedThread{};

class StarvedOfDescriptors {
public:
    StarvedOfDescriptors() {
        gUnstarvedThread = std::this_thread::get_id();
        gStarved = true;
    }
    ~StarvedOfDescriptors() { gStarved = false; }
    StarvedOfDescriptors(const StarvedOfDescriptors&) = delete;
    StarvedOfDescriptors& operator=(const StarvedOfDescriptors&) = delete;
};

TEST(LoadLimits, WithoutDescriptorsLeftQueriesSayTheServiceIsOutOfThem) {
    FakeJavaServer java(test::javaReply(R"({"version":{"name":"ok","protocol":767},"description":"hi"})"));
    ServiceFixture svc;
    const std::string port = std::to_string(java.port());
    const std::string body = R"({"type":"java","addr":"127.0.0.1:)" + port + R"("})";
    std::string raw;
    {
        StarvedOfDescriptors starved;
        raw = svc.postStatus(body);
    }
    auto r = parseResponse(raw);
    ASSERT_EQ(r.status, 200) << raw;
    EXPECT_NE(r.body.find(R"("error": "service out of file descriptors")"), std::string::npos) << r.body;
    EXPECT_NE(r.body.find("input_addr java@" + port + " failed: service out of file descriptors"), std::string::npos);
    EXPECT_NE(r.body.find("extra_bedrock_a bedrock@19132 failed: service out of file descriptors"),
              std::string::npos);
    EXPECT_NE(r.body.find("extra_java_a java@25565 failed: service out of file descriptors"), std::string::npos);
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
        cfg.maxConnections = 7;  // set by the operator: taken as given
        EXPECT_EQ(limitsFrom(cfg).maxConnections, 7u);
    }
    cfg.maxConnections = 0;
    EXPECT_LE(limitsFrom(cfg).maxConnections, kDefaultMaxConnections);
}

}  // namespace
}  // namespace strovik

// The C library's socket(), unless a test has starved the other threads.
extern "C" int socket(int domain, int type, int protocol) noexcept {
    using Socket = int (*)(int, int, int);
    static const Socket next = reinterpret_cast<Socket>(::dlsym(RTLD_NEXT, "socket"));
    if (strovik::gStarved.load() && std::this_thread::get_id() != strovik::gUnstarvedThread.load()) {
        errno = EMFILE;
        return -1;
    }
    return next(domain, type, protocol);
}
