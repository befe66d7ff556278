// The probes through real sockets, and the Allow header of every route's 405.
#include "service_fixture.hpp"

#include <gtest/gtest.h>

#include <string>

namespace strovik::test {
namespace {

// Connection: close makes the server end the connection after one answer. No body is ever sent, so
// Content-Length is fixed at 0.
std::string request(const std::string& method, const std::string& path) {
    return method + " " + path + " HTTP/1.1\r\nHost: t\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";
}

// DNS is pointed at a dead local port because these routes need no look-up. The CORS list is left
// alone, which decides what OPTIONS gets on the status route below.
Config quietConfig() {
    Config c;
    c.dnsServer = "127.0.0.1";
    c.dnsPort = "1";
    c.headerTimeoutSeconds = 2;
    c.bodyTimeoutSeconds = 2;
    return c;
}

// The test framework builds a new fixture object for each test, so every test has its own running
// service and a drain started in one cannot reach another.
class HealthTest : public ::testing::Test {
protected:
    ServiceFixture svc{quietConfig()};
};

// OPTIONS is refused like any other method that is not a read. Bodies are compared with their
// final newline.
TEST_F(HealthTest, ProbesAnswerReadsAndRefuseEverythingElse) {
    struct Case {
        std::string method, path;
        int status;
        std::string body, allow;
    };
    const Case cases[] = {
        {"GET", "/healthz", 200, "ok\n", ""},
        {"GET", "/readyz", 200, "ready\n", ""},
        {"POST", "/healthz", 405, "405 method not allowed\n", "GET, HEAD"},
        {"DELETE", "/readyz", 405, "405 method not allowed\n", "GET, HEAD"},
        {"OPTIONS", "/readyz", 405, "405 method not allowed\n", "GET, HEAD"},
        // Exact routes: neither a child path nor a prefix of the name is a probe.
        {"GET", "/healthz/x", 404, "404 page not found\n", ""},
        {"GET", "/ready", 404, "404 page not found\n", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method + " " + c.path);
        auto r = parseResponse(rawExchange(svc.port(), request(c.method, c.path)));
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.body, c.body);
        EXPECT_EQ(r.header("Allow"), c.allow);
        // An answer taken from a cache would report an old state, so both probes forbid storing
        // it.
        if (c.status == 200) {
            EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8");
            EXPECT_EQ(r.header("Cache-Control"), "no-store");
        }
    }
}

// The length must be the one GET would announce, although no byte of the body follows.
TEST_F(HealthTest, HeadAnswersLikeGetWithoutTheBody) {
    for (const char* path : {"/healthz", "/readyz"}) {
        SCOPED_TRACE(path);
        const std::string raw = rawExchange(svc.port(), request("HEAD", path));
        auto r = parseResponse(raw);
        EXPECT_EQ(r.status, 200);
        // "ok\n" has 3 bytes and "ready\n" has 6. One side is turned into a std::string so that
        // the text is compared and not two pointers.
        EXPECT_EQ(r.header("Content-Length"), path == std::string("/healthz") ? "3" : "6");
        // The raw bytes are examined here, to see that nothing follows the blank line, whose four
        // characters are skipped.
        EXPECT_EQ(raw.substr(raw.find("\r\n\r\n") + 4), "");
    }
}

// The state /readyz reads is the one the stop signal sets (the signal path
// itself is exercised on the whole process): healthz stays ok meanwhile.
TEST_F(HealthTest, ReadinessFollowsTheDrain) {
    // Set directly on the running app, without stopping it, so the listener still accepts the
    // connections that follow.
    svc.app().readiness.markDraining();
    auto ready = parseResponse(rawExchange(svc.port(), request("GET", "/readyz")));
    EXPECT_EQ(ready.status, 503);
    EXPECT_EQ(ready.body, "draining\n");
    EXPECT_EQ(parseResponse(rawExchange(svc.port(), request("GET", "/healthz"))).status, 200);
    // A late start-up mark never undoes a drain.
    svc.app().readiness.markReady();
    // The order of calls is the point: draining is final, so markReady after it has no effect and
    // the probe stays at 503.
    EXPECT_EQ(parseResponse(rawExchange(svc.port(), request("HEAD", "/readyz"))).status, 503);
}

// A bare object, because the service in the fixture above already answers ready and never shows
// the starting state.
TEST(Readiness, StartsNotReady) {
    Readiness r;
    EXPECT_EQ(r.state(), Readiness::State::starting);
    r.markReady();
    EXPECT_EQ(r.state(), Readiness::State::ready);
}

// A 405 has to name the methods that would work, and each route has its own set. OPTIONS on the
// status route gets plain "POST" because no CORS origins are configured here.
TEST_F(HealthTest, EveryMethodNotAllowedSaysWhatIs) {
    struct Case {
        std::string method, path, allow;
    };
    const Case cases[] = {
        {"GET", "/mc/status", "POST"},
        {"HEAD", "/mc/status", "POST"},
        {"OPTIONS", "/mc/status", "POST"},
        {"PUT", "/iconcache/a.png", "GET, HEAD"},
        {"POST", "/iconcache/", "GET, HEAD"},
        {"PATCH", "/healthz", "GET, HEAD"},
        {"POST", "/readyz", "GET, HEAD"},
        {"DELETE", "/metrics", "GET, HEAD"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method + " " + c.path);
        auto r = parseResponse(rawExchange(svc.port(), request(c.method, c.path)));
        EXPECT_EQ(r.status, 405);
        EXPECT_EQ(r.header("Allow"), c.allow);
    }
}

}  // namespace
}  // namespace strovik::test
