// The HTTP front through real sockets: intake answers, routing, limits and
// the icon file route.
#include "service_fixture.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <thread>

namespace strovik::test {
namespace {

std::string post(const std::string& body, const std::string& method = "POST", const std::string& path = "/mc/status") {
    return method + " " + path + " HTTP/1.1\r\nHost: t\r\nConnection: close\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
}

class HttpTest : public ::testing::Test {
protected:
    static Config config() {
        Config c;
        c.DNSServer = "127.0.0.1";
        c.DNSPort = "1";
        c.RequestTimeoutSeconds = 3;
        c.HeaderTimeoutSeconds = 1;
        c.BodyTimeoutSeconds = 1;
        c.IdleTimeoutSeconds = 1;
        c.MaxHeaderBytes = 4096;
        c.MaxBodyBytes = 1024;
        return c;
    }
    ServiceFixture svc{config()};
};

TEST_F(HttpTest, IntakeAnswers) {
    struct Case {
        std::string name;
        std::string request;
        int status;
        std::string body;
    };
    const Case cases[] = {
        {"get", post("", "GET"), 405, "POST only\n"},
        {"options", post("", "OPTIONS"), 405, "POST only\n"},
        {"lower-case post", post(R"({"type":"java","addr":"a"})", "post"), 405, "POST only\n"},
        {"trailing slash", post("{}", "POST", "/mc/status/"), 404, "404 page not found\n"},
        {"other path", post("", "GET", "/"), 404, "404 page not found\n"},
        {"empty body", post(""), 400, "invalid json\n"},
        {"string port", post(R"({"type":"java","addr":"a","port":"25565"})"), 400, "invalid json\n"},
        {"fractional port", post(R"({"type":"java","addr":"a","port":25565.5})"), 400, "invalid json\n"},
        {"null body", post("null"), 400, "type must be 'java' or 'bedrock'\n"},
        {"capital type", post(R"({"type":"Java","addr":"a"})"), 400, "type must be 'java' or 'bedrock'\n"},
        {"blank addr", post(R"({"type":"java","addr":"   "})"), 400, "addr required\n"},
        {"no addr", post(R"({"TYPE":"bedrock","other":1})"), 400, "addr required\n"},
        {"oversized body", post(R"({"type":"java","addr":")" + std::string(4000, 'a') + "\"}"), 400,
         "invalid json\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = parseResponse(rawExchange(svc.port(), c.request));
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.body, c.body);
        EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8");
        EXPECT_EQ(r.header("X-Content-Type-Options"), "nosniff");
    }
}

TEST_F(HttpTest, HeadGetsHeadersWithoutBody) {
    std::string raw = rawExchange(svc.port(), "HEAD /mc/status HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n");
    auto r = parseResponse(raw);
    EXPECT_EQ(r.status, 405);
    EXPECT_EQ(r.header("Content-Length"), "10");
    EXPECT_EQ(raw.substr(raw.find("\r\n\r\n") + 4), "");
}

TEST_F(HttpTest, AcceptedRequestIsAnsweredWithJsonAndTrailingText) {
    auto r = parseResponse(
        rawExchange(svc.port(), post(R"({"Type":"java","ADDR":" 127.0.0.1:1 ","x":[1]} and more)")));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    EXPECT_EQ(r.body.rfind("{\n  \"input\": {\n    \"type\": \"java\",\n    \"addr\": \" 127.0.0.1:1 \"\n  },", 0), 0u)
        << r.body;
    EXPECT_EQ(r.body.back(), '\n');
}

TEST_F(HttpTest, RedirectsAndCleaning) {
    struct Case {
        std::string target;
        int status;
        std::string location;
    };
    const Case cases[] = {
        {"/iconcache", 301, "/iconcache/"},
        {"/iconcache?x=1", 301, "/iconcache/?x=1"},
        {"/a/../mc/status", 301, "/mc/status"},
        {"//mc/status", 301, "/mc/status"},
        {"/mc/./status", 301, "/mc/status"},
        {"/iconcache/../../etc/passwd", 301, "/etc/passwd"},
        {"/iconcache/%2e%2e/%2e%2e/etc/passwd", 301, "/etc/passwd"},
        {"/nowhere", 404, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        auto r = parseResponse(rawExchange(svc.port(), "GET " + c.target + " HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n"));
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.header("Location"), c.location);
    }
}

TEST_F(HttpTest, KeepAliveServesSeveralRequests) {
    std::string one = "GET /x HTTP/1.1\r\nHost: t\r\n\r\n";
    std::string raw = rawExchange(svc.port(), one + one + "GET /y HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n");
    std::size_t count = 0;
    for (auto p = raw.find("HTTP/1.1 404"); p != std::string::npos; p = raw.find("HTTP/1.1 404", p + 1)) ++count;
    EXPECT_EQ(count, 3u);
}

TEST_F(HttpTest, OversizedHeaderIsRefusedAndServiceGoesOn) {
    std::string big = "GET /x HTTP/1.1\r\nHost: t\r\nX-Big: " + std::string(8000, 'a') + "\r\n\r\n";
    auto r = parseResponse(rawExchange(svc.port(), big));
    EXPECT_EQ(r.status, 431);
    auto next = parseResponse(rawExchange(svc.port(), "GET /x HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n"));
    EXPECT_EQ(next.status, 404);
}

TEST_F(HttpTest, SlowClientIsCutOff) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(svc.port());
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    std::string req = "POST /mc/status HTTP/1.1\r\nHost: t\r\nContent-Length: 30\r\n\r\n";
    bool cut = false;
    // One byte every 200 ms would take 12 s for the header alone; the 1 s
    // header time-out must end the connection long before.
    for (char ch : req) {
        if (::send(fd, &ch, 1, MSG_NOSIGNAL) != 1) {
            cut = true;
            break;
        }
        char buf[256];
        ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n == 0) {
            cut = true;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    ::close(fd);
    EXPECT_TRUE(cut);
}

TEST_F(HttpTest, IconRouteServesFilesAndNeverLeavesTheDirectory) {
    auto icons = std::filesystem::path(svc.app().cfg.IconFSPath);
    std::filesystem::create_directories(icons);
    std::ofstream(icons / "abc_v1.png", std::ios::binary) << "\x89PNG-data";
    std::ofstream(svc.tempDir() / "secret.txt") << "SECRET";
    std::filesystem::create_symlink(svc.tempDir() / "secret.txt", icons / "link.png");

    auto ok = parseResponse(rawExchange(svc.port(), "GET /iconcache/abc_v1.png HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n"));
    EXPECT_EQ(ok.status, 200);
    EXPECT_EQ(ok.header("Content-Type"), "image/png");
    EXPECT_EQ(ok.body, "\x89PNG-data");
    EXPECT_FALSE(ok.header("Last-Modified").empty());

    auto missing = parseResponse(rawExchange(svc.port(), "GET /iconcache/nope.png HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n"));
    EXPECT_EQ(missing.status, 404);

    for (const char* target :
         {"/iconcache/../secret.txt", "/iconcache/%2e%2e/secret.txt", "/iconcache/%2e%2e%2fsecret.txt",
          "/iconcache/%252e%252e/secret.txt", "/iconcache/..%2fsecret.txt", "/iconcache/..\\secret.txt",
          "/iconcache/%2e%2e%5csecret.txt", "/iconcache/secret.txt%00.png", "/iconcache/link.png",
          "/iconcache/./../secret.txt", "/iconcache//../secret.txt"}) {
        SCOPED_TRACE(target);
        std::string raw = rawExchange(svc.port(), std::string("GET ") + target + " HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n");
        EXPECT_EQ(raw.find("SECRET"), std::string::npos) << raw;
    }
}

// Connections still open when the service goes away must not outlive the
// server's bookkeeping.
TEST(HttpServerTeardown, OpenConnectionsOutliveTheServerSafely) {
    std::vector<int> fds;
    {
        ServiceFixture svc;
        for (int i = 0; i < 5; ++i) {
            int fd = ::socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in sa{};
            sa.sin_family = AF_INET;
            sa.sin_port = htons(svc.port());
            sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
            fds.push_back(fd);
        }
        for (int i = 0; i < 400 && svc.server().openConnections() < 5; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        EXPECT_EQ(svc.server().openConnections(), 5u);
    }
    for (int fd : fds) ::close(fd);
}

}  // namespace
}  // namespace strovik::test
