// TARGET_DENY end to end: every way a run can reach an address (literal, A
// record, CNAME, SRV target, additional target, port-80 probe, proxied
// destination) is refused before anything is sent, while the DNS server and
// the proxies themselves are not checked.
#include "dns_fixture.hpp"
#include "fake_game_servers.hpp"
#include "fake_socks5.hpp"
#include "service_fixture.hpp"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace strovik::test {
namespace {

namespace json = boost::json;

constexpr const char* kStatusJson = R"({"version":{"name":"1.21.4","protocol":769},"players":{"max":20,"online":3},"description":"hi"})";
constexpr const char* kPongId = "MCPE;Allowed;589;1.20.1;2;10;1;W;Survival;1;19132;19133;";
// The case tables below spell these two addresses out, so a change here has to be made there as
// well.
constexpr const char* kDenied = "127.0.8.1";
constexpr const char* kAllowed = "127.0.8.2";

// One host's game servers and port 80; each counts what reaches it.
struct Host {
    // The ports are fixed, so only one Host for an address can exist at a time. Port 80 is taken
    // by a Java server with a default script because that type counts its connections.
    explicit Host(const char* ip)
        : java(javaReply(kStatusJson), ip, 25565),
          bedrock(FakeBedrockServer::pong(kPongId), ip, 19132),
          http(JavaScript{}, ip, 80) {}
    // For TCP a bare connection already counts, even if no byte follows, so zero means that not
    // even a connect was made. Bedrock has no connections, so its queries are counted instead.
    int reached() const { return java.connections() + bedrock.queries() + http.connections(); }
    FakeJavaServer java;
    FakeBedrockServer bedrock;
    FakeJavaServer http;  // only its accept count matters
};

// Builds a service configuration that refuses the given ranges, written as an address with a
// prefix length or as the word "private".
Config denyConfig(const DnsServerFixture& dns, std::string_view deny) {
    Config c;
    c.dnsServer = dns.address();
    c.dnsPort = std::to_string(dns.port());
    auto ranges = AddressRanges::parse(deny);
    // Throws so that a mistyped range ends the test here with a clear reason.
    if (!ranges) throw std::runtime_error("bad test range " + ranges.error().text());
    c.targetDeny = std::move(*ranges);
    return c;
}

// Takes the service as a parameter because each test builds its own with different ranges. An
// empty object means that a failure has already been recorded.
json::object status(ServiceFixture& svc, const std::string& body) {
    auto r = parseResponse(svc.postStatus(body));
    EXPECT_EQ(r.status, 200) << r.body;
    boost::system::error_code ec;
    auto v = json::parse(r.body, ec);
    if (ec || !v.is_object()) {
        ADD_FAILURE() << "not a JSON object: " << r.body;
        return {};
    }
    return v.as_object();
}

// One line per kept result: "source type host ip port ok|failed error".
std::vector<std::string> summarize(const json::object& doc) {
    std::vector<std::string> out;
    for (const auto& q : doc.at("queries").as_array()) {
        const auto& o = q.as_object();
        std::ostringstream s;
        s << json::value_to<std::string>(o.at("source")) << " " << json::value_to<std::string>(o.at("type")) << " "
          << json::value_to<std::string>(o.at("host")) << " " << json::value_to<std::string>(o.at("ip")) << " "
          << o.at("port").as_int64() << " " << (o.at("success").as_bool() ? "ok" : "failed");
        // A refused row ends in the reason, as in "25565 failed target address not allowed"; a row
        // without the key ends in its state.
        if (auto* e = o.if_contains("error")) s << " " << json::value_to<std::string>(*e);
        out.push_back(s.str());
    }
    return out;
}

// Keeps the texts whole, because the wording of the refusal is part of what is checked here. A
// missing key gives an empty list.
std::vector<std::string> errors(const json::object& doc) {
    std::vector<std::string> out;
    if (auto* e = doc.if_contains("errors"))
        for (const auto& v : e->as_array()) out.push_back(json::value_to<std::string>(v));
    return out;
}

// The DNS server is shared by the suite, while both hosts are members and so are built anew for
// each test. Their counters therefore start at zero, which the checks for zero rely on.
class TargetDeny : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        DnsFixtureOptions opts;
        opts.address = "127.0.8.53";
        // The first three names lead to one host or the other through an A record or a CNAME. The
        // two SRV names are mirror images, each with one refused and one allowed address, so a run
        // has to judge its targets one by one.
        auto dns = DnsServerFixture::start(
            {
                ZoneRecord::A("denied.test", kDenied),
                ZoneRecord::A("allowed.test", kAllowed),
                ZoneRecord::CNAME("alias.test", "denied.test"),
                // The SRV target is refused, the domain's own address is not.
                ZoneRecord::SRV("_minecraft._tcp.srv-denied.test", "denied.test", 25565),
                ZoneRecord::A("srv-denied.test", kAllowed),
                // The SRV target is allowed, the domain's own address (an
                // additional target) is refused.
                ZoneRecord::SRV("_minecraft._tcp.a-denied.test", "allowed.test", 25565),
                ZoneRecord::A("a-denied.test", kDenied),
            },
            opts);
        if (!dns) throw std::runtime_error(dns.error().text());
        // Ownership passes to the static pointer, and TearDownTestSuite frees it.
        dns_ = std::move(*dns).release();
    }
    static void TearDownTestSuite() { delete dns_; }

    static inline DnsServerFixture* dns_ = nullptr;
    // All its servers are running and would answer, so silence from this host comes from the
    // refusal and not from closed ports.
    Host denied_{kDenied};
    Host allowed_{kAllowed};
};

TEST_F(TargetDeny, RefusedOnEveryPathWithoutSendingAnything) {
    ServiceFixture svc(denyConfig(*dns_, std::string(kDenied) + "/32"));
    const std::string no = "target address not allowed";
    struct Case {
        std::string name;
        std::string body;
        std::string classification;
        std::vector<std::string> queries;
        std::vector<std::string> errors;
        // Refused addresses still appear here as a_ip or srv_dest_ip, since the lookup itself is
        // allowed. Their port-80 flag is false although the host listens there, because the probe
        // is refused too.
        std::string dns;  // the "dns" object, serialised
    };
    const Case cases[] = {
        {"IP literal", R"({"type":"java","addr":"127.0.8.1"})", "ADDR_ONLY",
         {"input_addr java 127.0.8.1 127.0.8.1 25565 failed " + no},
         {"input_addr java@25565 failed: " + no, "extra_bedrock_a bedrock@19132 failed: " + no},
         R"({"a":{"exists":true,"a_domain":"127.0.8.1","a_ip":"127.0.8.1","c_domain":"n/a","a_is_c":false,"a_80port":false}})"},
        {"A record of a Bedrock Edition name", R"({"type":"bedrock","addr":"denied.test"})", "ADDR_ONLY",
         {"input_addr bedrock denied.test 127.0.8.1 19132 failed " + no},
         {"input_addr bedrock@19132 failed: " + no, "extra_java_a java@25565 failed: " + no},
         R"({"a":{"exists":true,"a_domain":"denied.test","a_ip":"127.0.8.1","c_domain":"n/a","a_is_c":false,"a_80port":false}})"},
        {"CNAME to a refused address", R"({"type":"java","addr":"alias.test"})", "ADDR_ONLY",
         {"input_addr java alias.test 127.0.8.1 25565 failed " + no},
         {"input_addr java@25565 failed: " + no, "extra_bedrock_a bedrock@19132 failed: " + no},
         R"({"a":{"exists":true,"a_domain":"alias.test","a_ip":"127.0.8.1","c_domain":"denied.test","a_is_c":true,"a_80port":false}})"},
        {"SRV target", R"({"type":"java","addr":"srv-denied.test"})", "DOMAIN_SRV_AND_A",
         {"srv java denied.test 127.0.8.1 25565 failed " + no, "a_domain java srv-denied.test 127.0.8.2 25565 ok",
          "extra_bedrock_a bedrock srv-denied.test 127.0.8.2 19132 ok"},
         {"srv java@25565 failed: " + no, "extra_bedrock_srv_dest bedrock@19132 failed: " + no},
         R"({"srv":{"exists":true,"srv_dest_domain":"denied.test","srv_dest_port":25565,"srv_dest_ip":"127.0.8.1","srv_80port":false},)"
         R"("a":{"exists":true,"a_domain":"srv-denied.test","a_ip":"127.0.8.2","c_domain":"n/a","a_is_c":false,"a_80port":true}})"},
        {"additional targets", R"({"type":"java","addr":"a-denied.test"})", "DOMAIN_SRV_AND_A",
         {"srv java allowed.test 127.0.8.2 25565 ok", "extra_bedrock_srv_dest bedrock allowed.test 127.0.8.2 19132 ok"},
         {"a_domain java@25565 failed: " + no, "extra_bedrock_a bedrock@19132 failed: " + no},
         R"({"srv":{"exists":true,"srv_dest_domain":"allowed.test","srv_dest_port":25565,"srv_dest_ip":"127.0.8.2","srv_80port":true},)"
         R"("a":{"exists":true,"a_domain":"a-denied.test","a_ip":"127.0.8.1","c_domain":"n/a","a_is_c":false,"a_80port":false}})"},
        {"IPv4-mapped literal", R"({"type":"bedrock","addr":"[::ffff:127.0.8.1]:19132"})", "ADDR_ONLY",
         {"input_addr bedrock ::ffff:127.0.8.1 127.0.8.1 19132 failed " + no},
         {"input_addr bedrock@19132 failed: " + no, "extra_java_a java@25565 failed: " + no},
         R"({"a":{"exists":true,"a_domain":"::ffff:127.0.8.1","a_ip":"127.0.8.1","c_domain":"n/a","a_is_c":false,"a_80port":false}})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        json::object doc = status(svc, c.body);
        // An empty object has no keys to look up, and at() would throw and skip the remaining
        // rows.
        if (doc.empty()) continue;
        EXPECT_EQ(doc.at("classification").as_string(), c.classification);
        EXPECT_EQ(summarize(doc), c.queries);
        EXPECT_EQ(errors(doc), c.errors);
        EXPECT_EQ(json::serialize(doc.at("dns")), c.dns);
        // Checked after every row so that the trace names the first one that let something
        // through. The counters are never reset, so the rows after it fail as well.
        EXPECT_EQ(denied_.reached(), 0);
    }
    // The allowed host was reached on every kind of path.
    EXPECT_GT(allowed_.java.connections(), 0);
    // These counts show that the service really sends queries and probes in this set-up, without
    // which the zeros for the refused host would mean little.
    EXPECT_GT(allowed_.bedrock.queries(), 0);
    EXPECT_GT(allowed_.http.connections(), 0);
}

// With "private", loopback targets are refused while the DNS server on
// loopback is still asked: the operator's own servers are not checked.
TEST_F(TargetDeny, PrivateRangesLeaveTheDNSServerAlone) {
    ServiceFixture svc(denyConfig(*dns_, "private"));
    json::object doc = status(svc, R"({"type":"bedrock","addr":"allowed.test"})");
    ASSERT_FALSE(doc.empty());
    EXPECT_EQ(summarize(doc),
              std::vector<std::string>{"input_addr bedrock allowed.test 127.0.8.2 19132 failed target address not allowed"});
    EXPECT_EQ(allowed_.reached(), 0);
}

// A proxied destination is checked before a proxy is picked: the proxy never
// hears of it. The same proxy does carry an allowed destination.
TEST_F(TargetDeny, ProxiedDestinationIsRefusedBeforeTheProxy) {
    FakeSocks5 proxy(fake::connectOk());
    auto dir = makeTempDir("strovik-deny-proxies");
    // The temporary stream is closed at the end of this statement, so the list is complete before
    // the service is built with its path.
    std::ofstream(dir / "proxy.txt") << proxy.line() << "\n";
    Config cfg = denyConfig(*dns_, std::string(kDenied) + "/32");
    cfg.useProxy = true;
    cfg.proxyListPath = (dir / "proxy.txt").string();
    ServiceFixture svc(cfg);

    json::object doc = status(svc, R"({"type":"java","addr":"127.0.8.1"})");
    ASSERT_FALSE(doc.empty());
    EXPECT_EQ(summarize(doc),
              std::vector<std::string>{"input_addr java 127.0.8.1 127.0.8.1 25565 failed target address not allowed"});
    EXPECT_EQ(errors(doc), (std::vector<std::string>{"input_addr java@25565 failed: target address not allowed",
                                                      "extra_bedrock_a bedrock@19132 failed: target address not allowed"}));
    // The proxy would accept any connect it was asked for, so a false flag here means that the
    // probe was refused before reaching it.
    EXPECT_FALSE(doc.at("dns").at("a").at("a_80port").as_bool());
    // The key is absent, not empty, because no proxy was picked for the refused query.
    EXPECT_EQ(doc.at("queries").at(0).as_object().if_contains("proxy_used"), nullptr);
    // Counts connections to the proxy itself, so zero covers the two queries and the port-80 probe
    // together.
    EXPECT_EQ(proxy.accepted(), 0);
    EXPECT_EQ(denied_.reached(), 0);

    // The allowed host's port-80 probe goes through the same proxy.
    doc = status(svc, R"({"type":"java","addr":"127.0.8.2"})");
    ASSERT_FALSE(doc.empty());
    EXPECT_TRUE(doc.at("dns").at("a").at("a_80port").as_bool());
    // The same service now uses the proxy, so the zero above came from the refusal and not from a
    // proxy list that was never read.
    EXPECT_GT(proxy.accepted(), 0);
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace strovik::test
