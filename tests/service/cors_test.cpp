// CORS_ALLOW_ORIGINS: how the setting is read, and what browsers get from
// the status endpoint through real sockets with it off, as a list and as "*".
#include "service/config.hpp"
#include "service/cors.hpp"
#include "service_fixture.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace strovik::test {
namespace {

// Entries are split at commas, trimmed, lower-cased and stripped of duplicates, with the first
// occurrence keeping its place. In the fifth row three entries become two, because the last one
// equals the first once its case is lowered. A single malformed entry refuses the whole list, as
// the last row shows.
TEST(CorsOrigins, SettingIsReadIntoExactOrigins) {
    struct Case {
        std::string text;
        std::optional<std::vector<std::string>> origins;  // nothing: refused
    };
    using V = std::vector<std::string>;
    const Case cases[] = {
        {"", V{}},
        {" , ,", V{}},
        {"*", V{"*"}},
        {"https://A.Example, http://b.example:8080 ,https://a.example", V{"https://a.example", "http://b.example:8080"}},
        {"http://[::1]:3000", V{"http://[::1]:3000"}},
        {"http://[::1]", V{"http://[::1]"}},
        // Forms no browser sends in Origin: a typo, refused instead of never matching.
        {"https://a.example/", std::nullopt},
        {"https://a.example/app", std::nullopt},
        {"a.example", std::nullopt},
        {"://a.example", std::nullopt},
        {"https://", std::nullopt},
        {"https://a.example:", std::nullopt},
        {"https://a.example:80a", std::nullopt},
        {"https://user@a.example", std::nullopt},
        {"https://a.example?x", std::nullopt},
        {"https://a.example, *.example", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto parsed = parseCorsOrigins(c.text);
        // This has to be an ASSERT: it guarantees that when parsed holds a list the expected one
        // exists too, so both can be dereferenced below.
        ASSERT_EQ(parsed.has_value(), c.origins.has_value());
        if (parsed) {
            EXPECT_EQ(*parsed, *c.origins);
        }
    }
}

// Here a bad setting is fatal and does not fall back to a default. No fixture is used, so the test
// saves and restores the working directory and the variable itself.
TEST(CorsOrigins, UnreadableSettingEndsStartUp) {
    const auto old = std::filesystem::current_path();
    const auto dir = makeTempDir("strovik-cors");
    std::filesystem::current_path(dir);  // no .env file takes part
    // The first entry is valid and the second has a trailing slash, so the message must name the
    // entry at fault and not the whole setting.
    setenv("CORS_ALLOW_ORIGINS", "https://ok.example,https://bad.example/", 1);
    // The call runs in a child process, so the exit ends only the child and the test goes on. The
    // last argument is a regular expression matched against the child's stderr, hence the escaped
    // dot.
    EXPECT_EXIT(loadConfig(), ::testing::ExitedWithCode(1), "invalid CORS_ALLOW_ORIGINS: https://bad\\.example/\n");
    setenv("CORS_ALLOW_ORIGINS", "https://ok.example", 1);
    EXPECT_EQ(loadConfig().corsAllowOrigins, std::vector<std::string>{"https://ok.example"});
    unsetenv("CORS_ALLOW_ORIGINS");
    // With the variable unset the list is empty, which is the state that turns the feature off.
    EXPECT_TRUE(loadConfig().corsAllowOrigins.empty());
    std::filesystem::current_path(old);
    std::filesystem::remove_all(dir);
}

// DNS points at port 1 on the local host so that no look-up leaves the machine, and the short
// time-outs keep a hanging exchange from stalling the tests. The origins go in ready parsed;
// spelling rules are the business of parseCorsOrigins.
Config serviceConfig(std::vector<std::string> origins) {
    Config c;
    c.dnsServer = "127.0.0.1";
    c.dnsPort = "1";
    c.requestTimeoutSeconds = 3;
    c.headerTimeoutSeconds = 2;
    c.bodyTimeoutSeconds = 2;
    c.corsAllowOrigins = std::move(origins);
    return c;
}

// An empty origin leaves the header out altogether, as a client that is not a browser would.
// OPTIONS gets the two Access-Control-Request headers that browsers send with a preflight.
// Content-Length is computed from the body, so even a deliberately broken JSON body arrives as a
// well-formed HTTP message.
std::string request(const std::string& method, const std::string& origin, const std::string& body = "") {
    std::string r = method + " /mc/status HTTP/1.1\r\nHost: t\r\nConnection: close\r\n";
    if (!origin.empty()) r += "Origin: " + origin + "\r\n";
    if (method == "OPTIONS") r += "Access-Control-Request-Method: POST\r\nAccess-Control-Request-Headers: content-type\r\n";
    return r + "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// A request that is answered 200 at once: nothing listens on port 1.
const std::string kQuickRun = R"({"type":"java","addr":"127.0.0.1:1"})";

// One exchange and the headers it must bring back. In the header fields an empty string stands for
// a header that is absent.
struct Expect {
    std::string name;
    std::string request;
    int status;
    std::string allowOrigin;  // "": no Access-Control-Allow-Origin
    std::string vary;
    bool preflightHeaders;  // Allow-Methods, Allow-Headers, Max-Age
};

// Every row checks all the CORS headers, including those that must be missing, so that a header
// leaking into the wrong kind of answer is noticed too.
void check(unsigned short port, const std::vector<Expect>& cases) {
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = parseResponse(rawExchange(port, c.request));
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.header("Access-Control-Allow-Origin"), c.allowOrigin);
        EXPECT_EQ(r.header("Vary"), c.vary);
        EXPECT_EQ(r.header("Access-Control-Allow-Methods"), c.preflightHeaders ? "POST" : "");
        EXPECT_EQ(r.header("Access-Control-Allow-Headers"), c.preflightHeaders ? "Content-Type" : "");
        EXPECT_EQ(r.header("Access-Control-Max-Age"), c.preflightHeaders ? "600" : "");
        // A 204 answer carries no content, and HTTP does not allow it a Content-Length either. Its
        // Allow header names both methods, whether or not the origin was accepted.
        if (c.status == 204) {
            EXPECT_EQ(r.body, "");
            EXPECT_EQ(r.header("Content-Length"), "");
            EXPECT_EQ(r.header("Allow"), "POST, OPTIONS");
        }
    }
}

// With an empty list, OPTIONS is just another wrong method and gets 405, and no answer carries
// Vary, since none depends on the Origin header.
TEST(CorsService, OffChangesNothing) {
    ServiceFixture svc(serviceConfig({}));
    const std::string origin = "https://a.example";
    check(svc.port(), {
                          {"preflight", request("OPTIONS", origin), 405, "", "", false},
                          {"answer", request("POST", origin, kQuickRun), 200, "", "", false},
                          {"refusal", request("POST", origin, "{"), 400, "", "", false},
                      });
    // Asked again outside check, which looks at Allow only for 204 answers. OPTIONS must not be
    // offered while the feature is off.
    auto r = parseResponse(rawExchange(svc.port(), request("OPTIONS", origin)));
    EXPECT_EQ(r.body, "POST only\n");
    EXPECT_EQ(r.header("Allow"), "POST");
}

// An accepted origin is sent back exactly as the browser wrote it, although the comparison ignores
// the case of scheme and host. Vary: Origin is on every answer, refused ones included, because a
// shared cache could otherwise hand one origin's answer to another.
TEST(CorsService, ListedOriginsOnly) {
    ServiceFixture svc(serviceConfig({"https://a.example", "http://b.example:8080"}));
    check(svc.port(),
          {
              {"preflight allowed", request("OPTIONS", "https://a.example"), 204, "https://a.example", "Origin", true},
              {"preflight, scheme and host in another case", request("OPTIONS", "HTTPS://A.Example"), 204,
               "HTTPS://A.Example", "Origin", true},
              {"preflight with a port", request("OPTIONS", "http://b.example:8080"), 204, "http://b.example:8080",
               "Origin", true},
              {"preflight, port left out", request("OPTIONS", "http://b.example"), 204, "", "Origin", false},
              {"preflight, default port spelt out", request("OPTIONS", "https://a.example:443"), 204, "", "Origin",
               false},
              {"preflight, other scheme", request("OPTIONS", "http://a.example"), 204, "", "Origin", false},
              {"preflight, suffix of a listed host", request("OPTIONS", "https://xa.example"), 204, "", "Origin",
               false},
              {"preflight without Origin", request("OPTIONS", ""), 204, "", "Origin", false},
              {"answer allowed", request("POST", "https://a.example", kQuickRun), 200, "https://a.example", "Origin",
               false},
              {"answer not allowed", request("POST", "https://c.example", kQuickRun), 200, "", "Origin", false},
              {"bad request allowed", request("POST", "http://b.example:8080", "{"), 400, "http://b.example:8080",
               "Origin", false},
              {"wrong method allowed", request("GET", "https://a.example"), 405, "https://a.example", "Origin",
               false},
          });
    // With origins configured, the 405 answer offers OPTIONS as well, while its body stays the
    // same as with the feature off.
    auto r = parseResponse(rawExchange(svc.port(), request("GET", "https://a.example")));
    EXPECT_EQ(r.header("Allow"), "POST, OPTIONS");
    EXPECT_EQ(r.body, "POST only\n");
}

// The answer is a literal "*" whatever the origin, even for the opaque origin "null", so there is
// nothing for Vary to announce. A request without Origin gets no CORS header at all.
TEST(CorsService, AnyOrigin) {
    ServiceFixture svc(serviceConfig({"*"}));
    check(svc.port(), {
                          {"preflight", request("OPTIONS", "https://z.example"), 204, "*", "", true},
                          {"answer", request("POST", "http://localhost:3000", kQuickRun), 200, "*", "", false},
                          {"bad request", request("POST", "null", "[]"), 400, "*", "", false},
                          {"no Origin: no browser to tell", request("POST", "", kQuickRun), 200, "", "", false},
                      });
}

}  // namespace
}  // namespace strovik::test
