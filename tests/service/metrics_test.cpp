// /metrics through real sockets after real status runs, and the outcome
// label each kind of query failure gets.
#include "fake_game_servers.hpp"
#include "service_fixture.hpp"
#include "service/metrics.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace strovik::test {
namespace {

constexpr const char* kStatusJson = R"({"version":{"name":"1.21.4","protocol":769},"players":{"max":20,"online":3},)"
                                    R"("description":{"text":"hi"}})";
constexpr const char* kPongId = "MCPE;Bedrock Srv;589;1.20.1;2;10;12345;World;Survival;1;19132;19133;";

// DNS points at a loopback port instead of a real resolver, and the short request timeout limits
// how long a run waits for silent targets.
Config quietConfig() {
    Config c;
    c.dnsServer = "127.0.0.1";
    c.dnsPort = "1";
    c.requestTimeoutSeconds = 3;
    return c;
}

// The explicit zero length lets the same request text serve for POST, which would otherwise leave
// the body length unstated.
std::string get(const std::string& method, const std::string& path) {
    return method + " " + path + " HTTP/1.1\r\nHost: t\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";
}

// Sample lines by series ("name{labels}") with their values; fails the test
// on any line that is not Prometheus text, and on a sample whose family was
// not typed before it.
std::map<std::string, double> parseExposition(const std::string& text) {
    static const std::regex kComment(R"(# (HELP|TYPE) ([a-zA-Z_:][a-zA-Z0-9_:]*) (.*))");
    // Group 1 is the name, group 2 the whole label block with its braces, empty when there are no
    // labels, and group 3 the last repeated label. The value is therefore group 4.
    static const std::regex kSample(
        R"(([a-zA-Z_:][a-zA-Z0-9_:]*)(\{[a-zA-Z_][a-zA-Z0-9_]*="[^"\\\n]*"(,[a-zA-Z_][a-zA-Z0-9_]*="[^"\\\n]*")*\})? (\S+))");
    std::map<std::string, double> samples;
    std::set<std::string> typed;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (line.empty()) continue;
        std::smatch m;
        if (std::regex_match(line, m, kComment)) {
            if (m[1] == "TYPE") {
                EXPECT_TRUE(std::regex_match(m[3].str(), std::regex("counter|gauge|histogram|summary|untyped"))) << line;
                typed.insert(m[2]);
            }
            // HELP lines end here too. A comment of another shape does not match kComment and is
            // reported below as a bad sample line.
            continue;
        }
        if (!std::regex_match(line, m, kSample)) {
            ADD_FAILURE() << "not a sample line: " << line;
            continue;
        }
        const std::string name = m[1];
        bool known = typed.count(name) > 0;
        // A histogram is typed under its base name while its samples carry a suffix, so
        // strovik_status_run_duration_seconds_bucket counts as known once
        // strovik_status_run_duration_seconds has been typed.
        for (const char* suffix : {"_bucket", "_sum", "_count"}) {
            if (name.ends_with(suffix)) known = known || typed.count(name.substr(0, name.size() - std::strlen(suffix))) > 0;
        }
        EXPECT_TRUE(known) << "sample before its TYPE: " << line;
        const std::string value = m[4];
        char* end = nullptr;
        // For +Inf strtod is not called and end stays null, which is why the check below accepts
        // that text first. For other values, end must reach the terminator, so trailing characters
        // such as in "3x" fail the test.
        const double v = value == "+Inf" ? HUGE_VAL : std::strtod(value.c_str(), &end);
        EXPECT_TRUE(value == "+Inf" || (end != nullptr && *end == '\0')) << line;
        samples[name + m[2].str()] = v;
    }
    return samples;
}

// A scrape is itself a request to the service, so it adds to the counter of the metrics route.
std::map<std::string, double> scrape(ServiceFixture& svc) {
    auto r = parseResponse(rawExchange(svc.port(), get("GET", "/metrics")));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
    return parseExposition(r.body);
}

// The prefix may stop inside the label block: leaving off the closing brace sums over the labels
// that follow.
double sumOf(const std::map<std::string, double>& samples, const std::string& prefix) {
    double total = 0;
    for (const auto& [series, v] : samples) {
        if (series.starts_with(prefix)) total += v;
    }
    return total;
}

TEST(MetricsRoute, CountsRunsQueriesAndAnswersByLabel) {
    FakeJavaServer good(javaReply(kStatusJson), "127.0.11.1", 0);
    // A packet of length 0: no packet at all.
    FakeJavaServer broken(JavaScript{{{std::string(1, '\0')}}}, "127.0.11.1", 0);
    FakeBedrockServer bedrock(FakeBedrockServer::pong(kPongId), "127.0.11.1", 0);
    ServiceFixture svc(quietConfig());

    auto body = [](const char* type, std::uint16_t port) {
        return std::string(R"({"type":")") + type + R"(","addr":"127.0.11.1:)" + std::to_string(port) + "\"}";
    };
    // Each run also asks the host's default ports, where nothing listens:
    // TCP 25565 is refused at once.
    ASSERT_EQ(parseResponse(svc.postStatus(body("java", good.port()))).status, 200);
    ASSERT_EQ(parseResponse(svc.postStatus(body("java", broken.port()))).status, 200);
    ASSERT_EQ(parseResponse(svc.postStatus(body("bedrock", bedrock.port()))).status, 200);
    EXPECT_EQ(parseResponse(rawExchange(svc.port(), get("GET", "/nowhere"))).status, 404);
    EXPECT_EQ(parseResponse(rawExchange(svc.port(), get("GET", "/healthz"))).status, 200);

    scrape(svc);  // counted once its answer is written: the next scrape shows it
    const auto s = scrape(svc);
    // Three runs give three status answers. Each also finds TCP 25565 refused, hence 3 refused
    // Java queries beside one success and one protocol error. The metrics route shows 1, since the
    // second scrape is not yet counted in its own answer. Series expected at 0 must still be
    // present. The Bedrock sum of 4 below is one side query per run plus the query to the fake
    // server's own port.
    const std::map<std::string, double> expected = {
        {R"(strovik_http_requests_total{code="200",route="status"})", 3},
        {R"(strovik_http_requests_total{code="404",route="other"})", 1},
        {R"(strovik_http_requests_total{code="200",route="healthz"})", 1},
        {R"(strovik_http_requests_total{code="200",route="metrics"})", 1},
        {R"(strovik_queries_total{edition="java",outcome="success"})", 1},
        {R"(strovik_queries_total{edition="java",outcome="protocol_error"})", 1},
        {R"(strovik_queries_total{edition="java",outcome="refused"})", 3},
        {R"(strovik_queries_total{edition="bedrock",outcome="success"})", 1},
        {R"(strovik_queries_total{edition="java",outcome="denied_target"})", 0},
        {"strovik_status_runs_in_flight", 0},
        {"strovik_status_run_duration_seconds_count", 3},
        {R"(strovik_status_run_duration_seconds_bucket{le="+Inf"})", 3},
        {"strovik_reply_budget_used_bytes", 0},
        {"strovik_proxies_healthy", 0},
        {"strovik_proxies_blacklisted", 0},
        {R"(strovik_icon_saves_total{outcome="stored"})", 0},
    };
    for (const auto& [series, value] : expected) {
        auto it = s.find(series);
        ASSERT_NE(it, s.end()) << series;
        EXPECT_EQ(it->second, value) << series;
    }
    // Each run's Bedrock side query to port 19132 ends one way or another.
    EXPECT_EQ(sumOf(s, R"(strovik_queries_total{edition="bedrock")"), 4);
    // Checks that the series exists, whatever its value: count() on a map gives 0 or 1, not the
    // number of timeouts.
    EXPECT_GT(s.count(R"(strovik_dns_exchanges_total{outcome="timeout",transport="udp"})"), 0u);
    EXPECT_EQ(s.count("strovik_result_cache_hits_total"), 0u) << "no cache, no cache families";
}

TEST(MetricsRoute, HeadAndTheCacheCounts) {
    FakeJavaServer good(javaReply(kStatusJson), "127.0.11.2", 0);
    Config cfg = quietConfig();
    // Long enough for the second of two equal requests to be answered from the cache: the first is
    // the one miss, the second the one hit.
    cfg.resultCacheSeconds = 30;
    ServiceFixture svc(cfg);

    EXPECT_EQ(parseResponse(rawExchange(svc.port(), get("POST", "/metrics"))).status, 405);
    auto head = parseResponse(rawExchange(svc.port(), get("HEAD", "/metrics")));
    EXPECT_EQ(head.status, 200);
    // HEAD must send the headers of a GET, including a length, but no body.
    EXPECT_EQ(head.body, "");
    EXPECT_NE(head.header("Content-Length"), "");

    const std::string body = R"({"type":"java","addr":"127.0.11.2:)" + std::to_string(good.port()) + "\"}";
    ASSERT_EQ(parseResponse(svc.postStatus(body)).status, 200);
    ASSERT_EQ(parseResponse(svc.postStatus(body)).status, 200);
    const auto s = scrape(svc);
    // at() throws when a series is absent, so a missing cache family fails the test instead of
    // reading as 0.
    EXPECT_EQ(s.at("strovik_result_cache_hits_total"), 1);
    EXPECT_EQ(s.at("strovik_result_cache_misses_total"), 1);
    EXPECT_EQ(s.at(R"(strovik_http_requests_total{code="405",route="metrics"})"), 1);
}

TEST(MetricsRoute, OffMeansNoRoute) {
    Config cfg = quietConfig();
    cfg.metricsEnabled = false;
    ServiceFixture svc(cfg);
    EXPECT_EQ(parseResponse(rawExchange(svc.port(), get("GET", "/metrics"))).status, 404);
    // With metrics off the app holds a null pointer here, so code that records a count has to
    // check it first.
    EXPECT_EQ(svc.app().metrics, nullptr);
}

TEST(QueryOutcome, FollowsTheErrorKindNotItsText) {
    // Several texts contradict their codes on purpose. A timedOut error that says "refused" is
    // still a timeout, and budgetExhausted stays "other" although it says "i/o timeout". A wrapped
    // error keeps the code of the inner one, while an error made from text alone is "other", even
    // if it reads "connection refused".
    const struct {
        std::optional<Error> err;
        std::string_view outcome;
    } cases[] = {
        {std::nullopt, "success"},
        {Error(ErrorCode::timedOut, "refused"), "timeout"},
        {wrapError("dial tcp 127.0.0.1:1", Error(ErrorCode::refused, "connect: connection refused")), "refused"},
        {Error(ErrorCode::malformedReply, "varint too big"), "protocol_error"},
        {Error(ErrorCode::endOfStream, "EOF"), "protocol_error"},
        {Error(ErrorCode::targetNotAllowed, "target not allowed"), "denied_target"},
        {Error(ErrorCode::budgetExhausted, "i/o timeout"), "other"},
        {Error("connection refused"), "other"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.err ? c.err->text() : "none");
        // A null pointer stands for a query without an error and maps to "success".
        EXPECT_EQ(queryOutcomeOf(c.err ? &*c.err : nullptr), c.outcome);
    }
}

}  // namespace
}  // namespace strovik::test
