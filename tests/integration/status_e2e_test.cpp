// The status endpoint end to end: the service on an ephemeral port, a real
// DNS server with a test zone, fake Java and Bedrock servers on several
// loopback addresses (each a distinct host) and port-80 listeners.
#include "dns_fixture.hpp"
#include "fake_dns.hpp"
#include "fake_game_servers.hpp"
#include "icon_peers.hpp"
#include "loopback_client.hpp"
#include "service_fixture.hpp"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

namespace strovik::test {
namespace {

namespace json = boost::json;

// Both shared Java servers answer with this text. It carries no favicon, so icon handling stays
// out of the tests that use it.
constexpr const char* kStatusJson =
    R"({"version":{"name":"1.21.4","protocol":769},"players":{"max":20,"online":3},)"
    R"("description":{"text":"Hello ","color":"green","extra":[{"text":"world","bold":true}]}})";
constexpr const char* kPongId = "MCPE;Bedrock Srv;589;1.20.1;2;10;12345;World;Survival;1;19132;19133;";

// A listening socket that completes TCP handshakes (the kernel's backlog) and never reads.
class PortListener {
public:
    // Binding port 80 on Linux normally needs the right to use ports below 1024, so the process
    // running this suite must have it.
    PortListener(const char* ip, std::uint16_t port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        // Address reuse lets a new run of the suite bind again while connections of the previous
        // run still linger in TIME_WAIT.
        int one = 1;
        ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(port);
        ::inet_pton(AF_INET, ip, &sa.sin_addr);
        // Nothing here calls accept, so each completed handshake can stay queued until the socket
        // closes. Every port-80 probe of the suite may use one of the 64 places, which matters
        // when many cases are added. A failed bind throws, because otherwise the tests would only
        // show a puzzling a_80port of false.
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd_, 64) != 0)
            throw std::runtime_error(std::string("cannot listen on ") + ip);
    }
    ~PortListener() { ::close(fd_); }

private:
    int fd_ = -1;
};

// Latency is measured, so it differs from run to run; "latency_ms": 37 becomes "latency_ms": 0 and
// the rest of the text stays as it is. The pattern expects exactly one space after the colon, so
// it depends on the layout of the answer and would leave a compact "latency_ms":37 alone.
std::string zeroLatencies(std::string s) {
    return std::regex_replace(s, std::regex("\"latency_ms\": [0-9]+"), "\"latency_ms\": 0");
}

// Hosts: 127.0.5.1 runs Java on 25565, Bedrock on 19132 and port 80;
// 127.0.5.2 runs Java on 25600 only; 127.0.5.3 has nothing at all.
class StatusEndToEnd : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        DnsFixtureOptions opts;
        opts.address = "127.0.5.53";
        // The names differ in which records they lack. srv-only.test and dangling.test have no A
        // record of their own, a-only.test has no SRV record, and missing.test appears only as an
        // SRV target, so looking it up finds nothing. self.test is its own SRV target.
        auto dns = DnsServerFixture::start(
            {
                ZoneRecord::A("a-only.test", "127.0.5.1"),
                ZoneRecord::CNAME("alias.test", "a-only.test"),
                ZoneRecord::A("target.test", "127.0.5.1"),
                ZoneRecord::SRV("_minecraft._tcp.srv-only.test", "target.test", 25565),
                ZoneRecord::A("target2.test", "127.0.5.2"),
                ZoneRecord::SRV("_minecraft._tcp.both.test", "target2.test", 25600),
                ZoneRecord::A("both.test", "127.0.5.1"),
                ZoneRecord::SRV("_minecraft._tcp.self.test", "self.test", 25565),
                ZoneRecord::A("self.test", "127.0.5.1"),
                ZoneRecord::SRV("_minecraft._tcp.dangling.test", "missing.test", 25565),
                ZoneRecord::SRV("_minecraft._tcp.dangling2.test", "missing.test", 25565),
                ZoneRecord::A("dangling2.test", "127.0.5.1"),
                ZoneRecord::A("silent.test", "127.0.5.3"),
            },
            opts);
        if (!dns) throw std::runtime_error(dns.error().text());
        // The raw static pointer takes over ownership here; TearDownTestSuite deletes it.
        dns_ = std::move(*dns).release();
        java1_ = new FakeJavaServer(javaReply(kStatusJson), "127.0.5.1", 25565);
        // Only the SRV record of both.test leads to this server. No Bedrock server runs on this
        // address, which is why that case expects an extra_bedrock_srv_dest error.
        java2_ = new FakeJavaServer(javaReply(kStatusJson), "127.0.5.2", 25600);
        bedrock1_ = new FakeBedrockServer(FakeBedrockServer::pong(kPongId), "127.0.5.1", 19132);
        // Port 80 is open on this address alone, so a_80port is true just for names and literals
        // that lead to 127.0.5.1.
        http1_ = new PortListener("127.0.5.1", 80);
    }
    // Deletes in the reverse order of creation. If set-up threw halfway, the later pointers are
    // still null, and deleting a null pointer does nothing.
    static void TearDownTestSuite() {
        delete http1_;
        delete bedrock1_;
        delete java2_;
        delete java1_;
        delete dns_;
    }

    // Reads dns_, so it may only be called after SetUpTestSuite. It is static so that tests can
    // copy the result and change single settings before they build a service of their own.
    static Config config() {
        Config c;
        c.dnsServer = dns_->address();
        c.dnsPort = std::to_string(dns_->port());
        // The waits in the tests below are chosen against this deadline: 3 s for a disconnected
        // client and 1.5 s for a held-back Bedrock answer both end before it.
        c.requestTimeoutSeconds = 5;
        return c;
    }

    // Posts the body and returns the parsed answer. The checks are non-fatal because gtest's
    // ASSERT macros cannot be used in a function that returns a value; an empty object tells the
    // caller that a failure has already been recorded.
    json::object status(const std::string& body, std::string* raw = nullptr) {
        auto r = parseResponse(svc_.postStatus(body));
        EXPECT_EQ(r.status, 200) << r.body;
        // Stored before parsing, so the caller has the exact bytes even if they turn out not to be
        // JSON.
        if (raw) *raw = r.body;
        boost::system::error_code ec;
        auto v = json::parse(r.body, ec);
        if (ec || !v.is_object()) {
            ADD_FAILURE() << "not a JSON object: " << r.body;
            return {};
        }
        return v.as_object();
    }

    static inline DnsServerFixture* dns_ = nullptr;
    static inline FakeJavaServer* java1_ = nullptr;
    static inline FakeJavaServer* java2_ = nullptr;
    static inline FakeBedrockServer* bedrock1_ = nullptr;
    static inline PortListener* http1_ = nullptr;
    // Built anew for each test, unlike the static servers above, and after SetUpTestSuite has
    // filled dns_.
    ServiceFixture svc_{config()};
};

// One line per kept result: "source type host ip port success".
std::vector<std::string> summarize(const json::object& doc) {
    // The lines keep the order of the "queries" array, so comparing them with an expected list
    // checks the order and the number of results too.
    std::vector<std::string> out;
    std::int64_t id = 1;
    for (const auto& q : doc.at("queries").as_array()) {
        const auto& o = q.as_object();
        // Ids must be 1, 2, 3 and so on in array order, without gaps or repeats.
        EXPECT_EQ(o.at("id").as_int64(), id++);
        std::ostringstream s;
        // An empty field still gets its separators. A name without an address gives two spaces
        // before the port, as in "nothing.test  25565", and an empty host as well gives three.
        s << json::value_to<std::string>(o.at("source")) << " " << json::value_to<std::string>(o.at("type")) << " "
          << json::value_to<std::string>(o.at("host")) << " " << json::value_to<std::string>(o.at("ip")) << " "
          << o.at("port").as_int64() << " " << (o.at("success").as_bool() ? "ok" : "failed");
        out.push_back(s.str());
    }
    return out;
}

// A missing "errors" key gives an empty list, so the cases need not tell it from an empty array.
std::vector<std::string> errorPrefixes(const json::object& doc) {
    std::vector<std::string> out;
    if (auto* e = doc.if_contains("errors")) {
        for (const auto& v : e->as_array()) {
            std::string t = json::value_to<std::string>(v);
            // Cuts "input_addr java@0 failed: some reason" down to "input_addr java@0". A text
            // without the marker is kept whole, so an unexpected form shows up in the comparison
            // instead of vanishing.
            out.push_back(t.substr(0, t.find(" failed: ") == std::string::npos ? t.size() : t.find(" failed: ")));
        }
    }
    return out;
}

// Sends every row to the same service and compares three things: the classification, the kept
// results and the start of each error.
TEST_F(StatusEndToEnd, Runs) {
    struct Case {
        std::string name;
        std::string body;
        std::string classification;
        // In order. The first target, input_addr or srv, keeps its row even when it fails, while a
        // failed additional target appears only under errors. Java on port 0 gets additional
        // queries on 19132 and 25565; Java on port 19132 gets only the one on 25565.
        std::vector<std::string> queries;
        std::vector<std::string> errors;  // text before " failed: "
    };
    // Ports inside addr that cannot be used, such as "abc" or -5, fall back to the default of the
    // type, while an explicit "port" of 0 is taken as given and fails. An SRV record overrides the
    // asked port: srv-only.test:25570 is still queried on 25565. An SRV target equal to the domain
    // adds no second pair of queries, but "SELF.test" against "self.test" counts as different and
    // gives four rows.
    const Case cases[] = {
        {"java IPv4 without port", R"({"type":"java","addr":"127.0.5.1"})", "ADDR_ONLY",
         {"input_addr java 127.0.5.1 127.0.5.1 25565 ok", "extra_bedrock_a bedrock 127.0.5.1 127.0.5.1 19132 ok"},
         {}},
        {"bedrock IPv4 with another port", R"({"type":"bedrock","addr":"127.0.5.1:25565"})", "ADDR_ONLY",
         // A failed Bedrock Edition query names the target it tried.
         {"input_addr bedrock 127.0.5.1 127.0.5.1 25565 failed", "extra_bedrock_a bedrock 127.0.5.1 127.0.5.1 19132 ok"},
         {"input_addr bedrock@25565"}},
        {"java port 19132 asked", R"({"type":"java","addr":"127.0.5.1","port":19132})", "ADDR_ONLY",
         {"input_addr java 127.0.5.1 127.0.5.1 19132 failed", "extra_java_a java 127.0.5.1 127.0.5.1 25565 ok"},
         {"input_addr java@19132"}},
        {"bedrock without port", R"({"type":"bedrock","addr":"127.0.5.1"})", "ADDR_ONLY",
         {"input_addr bedrock 127.0.5.1 127.0.5.1 19132 ok", "extra_java_a java 127.0.5.1 127.0.5.1 25565 ok"},
         {}},
        {"port as letters falls back", R"({"type":"java","addr":"127.0.5.1:abc"})", "ADDR_ONLY",
         {"input_addr java 127.0.5.1 127.0.5.1 25565 ok", "extra_bedrock_a bedrock 127.0.5.1 127.0.5.1 19132 ok"},
         {}},
        {"port 0 and negative in addr fall back", R"({"type":"java","addr":"127.0.5.1:-5"})", "ADDR_ONLY",
         {"input_addr java 127.0.5.1 127.0.5.1 25565 ok", "extra_bedrock_a bedrock 127.0.5.1 127.0.5.1 19132 ok"},
         {}},
        {"explicit port wins over addr", R"({"type":"java","addr":"127.0.5.1:1234","port":25565})", "ADDR_ONLY",
         {"input_addr java 127.0.5.1 127.0.5.1 25565 ok", "extra_bedrock_a bedrock 127.0.5.1 127.0.5.1 19132 ok"},
         {}},
        {"explicit port 0", R"({"type":"java","addr":"127.0.5.1","port":0})", "ADDR_ONLY",
         {"input_addr java 127.0.5.1 127.0.5.1 0 failed", "extra_bedrock_a bedrock 127.0.5.1 127.0.5.1 19132 ok",
          "extra_java_a java 127.0.5.1 127.0.5.1 25565 ok"},
         {"input_addr java@0"}},
        {"IPv6 without brackets", R"({"type":"java","addr":"::1"})", "ADDR_ONLY",
         {"input_addr java ::1 ::1 25565 failed"}, {"input_addr java@25565", "extra_bedrock_a bedrock@19132"}},
        {"IPv6 in brackets with port", R"({"type":"bedrock","addr":"[::1]:19133"})", "ADDR_ONLY",
         {"input_addr bedrock ::1 ::1 19133 failed"},
         {"input_addr bedrock@19133", "extra_bedrock_a bedrock@19132", "extra_java_a java@25565"}},
        // A bracketed literal without a port is that address, not a name for DNS.
        {"IPv6 in brackets without port", R"({"type":"java","addr":"[::1]"})", "ADDR_ONLY",
         {"input_addr java ::1 ::1 25565 failed"}, {"input_addr java@25565", "extra_bedrock_a bedrock@19132"}},
        {"IPv4 in brackets without port", R"({"type":"java","addr":"[127.0.5.1]"})", "ADDR_ONLY",
         {"input_addr java 127.0.5.1 127.0.5.1 25565 ok", "extra_bedrock_a bedrock 127.0.5.1 127.0.5.1 19132 ok"},
         {}},
        {"bedrock host name is looked up here", R"({"type":"bedrock","addr":"alias.test"})", "ADDR_ONLY",
         {"input_addr bedrock alias.test 127.0.5.1 19132 ok", "extra_java_a java alias.test 127.0.5.1 25565 ok"},
         {}},
        {"java domain with A only", R"({"type":"java","addr":"a-only.test"})", "ADDR_ONLY",
         {"input_addr java a-only.test 127.0.5.1 25565 ok",
          "extra_bedrock_a bedrock a-only.test 127.0.5.1 19132 ok"},
         {}},
        {"SRV only pointing at 25565", R"({"type":"java","addr":"srv-only.test"})", "DOMAIN_SRV_ONLY",
         {"srv java target.test 127.0.5.1 25565 ok", "extra_bedrock_srv_dest bedrock target.test 127.0.5.1 19132 ok"},
         {}},
        {"SRV only with another port asked", R"({"type":"java","addr":"srv-only.test:25570"})", "DOMAIN_SRV_ONLY",
         {"srv java target.test 127.0.5.1 25565 ok", "extra_bedrock_srv_dest bedrock target.test 127.0.5.1 19132 ok"},
         {}},
        {"SRV and A", R"({"type":"java","addr":"both.test"})", "DOMAIN_SRV_AND_A",
         {"srv java target2.test 127.0.5.2 25600 ok", "a_domain java both.test 127.0.5.1 25565 ok",
          "extra_bedrock_a bedrock both.test 127.0.5.1 19132 ok"},
         {"extra_bedrock_srv_dest bedrock@19132"}},
        {"SRV target is the domain itself", R"({"type":"java","addr":"self.test"})", "DOMAIN_SRV_AND_A",
         {"srv java self.test 127.0.5.1 25565 ok", "extra_bedrock_srv_dest bedrock self.test 127.0.5.1 19132 ok"},
         {}},
        {"SRV target equal but in another case", R"({"type":"java","addr":"SELF.test"})", "DOMAIN_SRV_AND_A",
         {"srv java self.test 127.0.5.1 25565 ok", "extra_bedrock_srv_dest bedrock self.test 127.0.5.1 19132 ok",
          "a_domain java SELF.test 127.0.5.1 25565 ok", "extra_bedrock_a bedrock SELF.test 127.0.5.1 19132 ok"},
         {}},
        {"early answer A: no records", R"({"type":"java","addr":"nothing.test"})", "ADDR_ONLY",
         {"input_addr java nothing.test  25565 failed"}, {"addr_only dns A lookup"}},
        {"early answer A: empty host", R"({"type":"bedrock","addr":":19132"})", "ADDR_ONLY",
         {"input_addr bedrock   19132 failed"}, {"addr_only dns A lookup"}},
        {"early answer B: SRV only", R"({"type":"java","addr":"dangling.test"})", "DOMAIN_SRV_ONLY",
         {"srv java dangling.test  0 failed"}, {"srv target missing for domain"}},
        {"early answer B: SRV and A", R"({"type":"java","addr":"dangling2.test"})", "DOMAIN_SRV_AND_A",
         {"srv java dangling2.test  0 failed"}, {"srv target missing for domain"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        json::object doc = status(c.body);
        // The failure is already recorded, and at() on the empty object would throw and end the
        // loop before the remaining rows.
        if (doc.empty()) continue;
        EXPECT_EQ(doc.at("classification").as_string(), c.classification);
        EXPECT_EQ(summarize(doc), c.queries);
        EXPECT_EQ(errorPrefixes(doc), c.errors);
    }
}

// Each "dns" part is compared as serialised text. Boost.JSON writes keys in insertion order, so a
// moved, added or dropped key fails as well as a changed value.
TEST_F(StatusEndToEnd, DnsFactsOfEachKind) {
    // For the Bedrock type the CNAME is not reported: c_domain stays "n/a" although alias.test is
    // an alias. The same name asked as Java, just below, names a-only.test and sets a_is_c.
    auto bedrockAlias = status(R"({"type":"bedrock","addr":"alias.test"})");
    EXPECT_EQ(json::serialize(bedrockAlias.at("dns")),
              R"({"a":{"exists":true,"a_domain":"alias.test","a_ip":"127.0.5.1","c_domain":"n/a","a_is_c":false,"a_80port":true}})");

    auto javaAlias = status(R"({"type":"java","addr":"alias.test"})");
    EXPECT_EQ(json::serialize(javaAlias.at("dns")),
              R"({"a":{"exists":true,"a_domain":"alias.test","a_ip":"127.0.5.1","c_domain":"a-only.test","a_is_c":true,"a_80port":true}})");

    auto literal = status(R"({"type":"bedrock","addr":"127.0.5.3:19140"})");
    EXPECT_EQ(json::serialize(literal.at("dns")),
              R"({"a":{"exists":true,"a_domain":"127.0.5.3","a_ip":"127.0.5.3","c_domain":"n/a","a_is_c":false,"a_80port":false}})");

    // Without an address the a_ip key is left out altogether; it is neither null nor an empty
    // string.
    auto early = status(R"({"type":"java","addr":"nothing.test"})");
    EXPECT_EQ(json::serialize(early.at("dns")),
              R"({"a":{"exists":false,"a_domain":"nothing.test","c_domain":"n/a","a_is_c":false,"a_80port":false}})");
    // The early answer holds the failed main query alone, with no additional targets, since there
    // is no address to ask.
    EXPECT_EQ(early.at("queries").as_array().size(), 1u);

    // The SRV record itself was found, so exists is true and its target and port are shown. The
    // target has no address, so there is no srv_dest_ip key.
    auto dangling = status(R"({"type":"java","addr":"dangling2.test"})");
    EXPECT_EQ(json::serialize(dangling.at("dns").at("srv")),
              R"({"exists":true,"srv_dest_domain":"missing.test","srv_dest_port":25565,"srv_80port":false})");
}

// The whole answer of representative requests, byte for byte.
TEST_F(StatusEndToEnd, GoldenAnswers) {
    // The bodies cover a plain literal, an SRV and A domain with an explicit port, blanks around a
    // name and a failed main query.
    const std::pair<const char*, const char*> cases[] = {
        {"addr_only_java.json", R"({"type":"java","addr":"127.0.5.1"})"},
        {"srv_and_a.json", R"({"type":"java","addr":"both.test","port":25565})"},
        {"early_answer_b.json", R"({"type":"java","addr":" dangling.test "})"},
        {"bedrock_failed_main.json", R"({"type":"bedrock","addr":"127.0.5.1:25565"})"},
    };
    for (auto [file, body] : cases) {
        SCOPED_TRACE(file);
        std::string raw;
        status(body, &raw);
        // Latency is the one value evened out here. Everything else in the answer has to be the
        // same on each run, which the fixed addresses and ports help to ensure.
        std::string got = zeroLatencies(raw);
        std::string path = std::string(STROVIK_SOURCE_DIR) + "/tests/integration/golden/" + file;
        // With the variable set, the file is overwritten and then read back, so the comparison
        // below passes by construction; look at the changed files before keeping them. The
        // temporary stream is closed at the end of this statement, so the data is on file before
        // it is opened for reading.
        if (std::getenv("STROVIK_UPDATE_GOLDEN")) std::ofstream(path, std::ios::binary) << got;
        std::ifstream in(path, std::ios::binary);
        // Fatal, so one missing file ends the test and the later cases are not compared.
        ASSERT_TRUE(in) << "missing golden file " << path;
        // The extra parentheses around the first iterator keep this from being parsed as a
        // function declaration. Binary mode on both sides keeps line endings untouched.
        std::string want((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_EQ(got, want);
    }
}

// A client that leaves stops its run: its queries end with it, long before
// the Java connect to a port that never answers would reach the request
// deadline.
TEST_F(StatusEndToEnd, DisconnectingClientStopsItsRun) {
    // This address belongs to this test alone, so the query count below comes only from its single
    // request.
    FakeBedrockServer silentBedrock(FakeBedrockServer::silent(), "127.0.5.4", 19132);
    // Takes the additional Java query that a Bedrock request without a port brings with it, and
    // has to stay open until the end of the test.
    auto unanswered = LoopbackListener::openFull("127.0.5.4", 25565);
    ASSERT_TRUE(unanswered);
    std::string body = R"({"type":"bedrock","addr":"127.0.5.4"})";
    std::string req = "POST /mc/status HTTP/1.1\r\nHost: t\r\nContent-Length: " + std::to_string(body.size()) +
                      "\r\n\r\n" + body;
    // A plain socket is used because postStatus returns only with an answer, and this client has
    // to leave before there is one.
    const int fd = connectTo("127.0.0.1", svc_.port());
    ASSERT_GE(fd, 0);
    // MSG_NOSIGNAL turns a connection closed by the service into a failed send instead of a
    // SIGPIPE that would kill the test process.
    ASSERT_EQ(::send(fd, req.data(), req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(req.size()));
    // Wait until the run's queries are under way, then leave.
    for (int i = 0; i < 200 && silentBedrock.queries() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // The loop gives up after 200 x 10 ms = 2 s. Leaving before a query is open would prove
    // nothing, so the test stops here in that case.
    ASSERT_EQ(silentBedrock.queries(), 1);
    ::close(fd);
    // The request deadline is 5 s; a run that ignored its client would still be in flight at 3 s.
    for (int i = 0; i < 120 && svc_.server().requestsInFlight() > 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    // The loop above ends as soon as the count is zero and after 120 x 25 ms = 3 s at the latest,
    // so a run that ended only at the 5 s deadline fails here.
    EXPECT_EQ(svc_.server().requestsInFlight(), 0u);
}

// Targets that never answer still give a complete answer with every failure inside.
TEST_F(StatusEndToEnd, SilentTargetsStillGiveAnAnswer) {
    FakeBedrockServer silentBedrock(FakeBedrockServer::silent(), "127.0.5.5", 19132);
    // Accepts the connection, sends nothing and keeps it open. A server that closed would end the
    // query at once with another error, and the timeout would not be tested.
    JavaScript mute;
    mute.reply = {};
    mute.closeAfterReply = false;
    FakeJavaServer java(mute, "127.0.5.5", 25565);
    auto doc = status(R"({"type":"java","addr":"127.0.5.5"})");
    ASSERT_FALSE(doc.empty());
    // The main result is kept although it failed; the failed Bedrock query shows up only in the
    // errors checked next.
    EXPECT_EQ(summarize(doc), std::vector<std::string>{"input_addr java 127.0.5.5 127.0.5.5 25565 failed"});
    EXPECT_EQ(errorPrefixes(doc), (std::vector<std::string>{"input_addr java@25565", "extra_bedrock_a bedrock@19132"}));
    auto errors = doc.at("errors").as_array();
    // The first error is the one of the Java query. Its wording shows that the query ran out of
    // time and was not refused or cut off.
    EXPECT_NE(json::value_to<std::string>(errors[0]).find("i/o timeout"), std::string::npos) << errors[0];
}

// The queries of a run go out together: the Bedrock server answers only
// once the run's Java query has connected, which a run that takes its
// queries in turn would reach only after the Bedrock wait.
TEST_F(StatusEndToEnd, QueriesOfOneRunAreOpenTogether) {
    FakeJavaServer java(javaReply(kStatusJson), "127.0.5.6", 25565);
    // Atomic because the handler below writes it on another thread while this one waits in
    // status().
    std::atomic<bool> javaWasOpen{false};
    // Declared after java and javaWasOpen, so it is destroyed before them and the handler's
    // references stay valid for as long as the server exists.
    FakeBedrockServer bedrock(
        [&](std::string_view) -> std::optional<std::string> {
            // Waits at most 150 x 10 ms = 1.5 s, well inside the 5 s deadline, so even a run that
            // works in turn still gets its Bedrock answer and fails only on the flag.
            for (int i = 0; i < 150 && java.connections() == 0; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            javaWasOpen = java.connections() > 0;
            return FakeBedrockServer::pong(kPongId)("");
        },
        "127.0.5.6", 19132);
    auto doc = status(R"({"type":"bedrock","addr":"127.0.5.6"})");
    EXPECT_TRUE(javaWasOpen);
    EXPECT_EQ(summarize(doc), (std::vector<std::string>{"input_addr bedrock 127.0.5.6 127.0.5.6 19132 ok",
                                                         "extra_java_a java 127.0.5.6 127.0.5.6 25565 ok"}));
}

// Two new favicons of one run get their versions in table order, whichever
// server answered first.
TEST_F(StatusEndToEnd, IconVersionsFollowTableOrder) {
    // Two seeds are meant to give two different images, so that each server brings an icon of its
    // own.
    auto favicon = [](std::uint32_t seed) {
        return R"({"version":{"name":"v","protocol":1},"favicon":"data:image/png;base64,)" + base64(makePng(seed)) +
               R"("})";
    };
    JavaScript slow = javaReply(favicon(1));
    // The main server answers 300 ms late, so the additional one on 25565 is normally first.
    // Versions given out in order of arrival would then be the wrong way round.
    slow.reply.front().delay = std::chrono::milliseconds(300);
    FakeJavaServer main(slow, "127.0.5.7", 25570);
    FakeJavaServer extra(javaReply(favicon(2)), "127.0.5.7", 25565);
    // The service of the fixture has no icon base URL, so this test builds a second one that has
    // it.
    Config cfg = config();
    cfg.iconBaseUrl = "http://x/iconcache";
    ServiceFixture svc(cfg);
    auto r = parseResponse(svc.postStatus(R"({"type":"java","addr":"127.0.5.7:25570"})"));
    ASSERT_EQ(r.status, 200);
    auto doc = json::parse(r.body).as_object();
    auto queries = doc.at("queries").as_array();
    // Nothing answers Bedrock on this address, and a failed additional query is not kept, so
    // exactly the two Java rows remain.
    ASSERT_EQ(queries.size(), 2u) << r.body;
    // Takes the number out of the end of the URL: a name ending in "_12.png" gives 12.
    auto version = [&](std::size_t i) {
        std::string url(queries[i].as_object().at("icon_url").as_string());
        std::smatch m;
        EXPECT_TRUE(std::regex_search(url, m, std::regex("_([0-9]+)\\.png$"))) << url;
        return std::stoll(m[1]);
    };
    // Makes sure that the second row is the additional target; otherwise the comparison below
    // would say nothing about table order.
    EXPECT_EQ(json::value_to<std::string>(queries[1].as_object().at("source")), "extra_java_a");
    EXPECT_LT(version(0), version(1)) << r.body;
}

}  // namespace
}  // namespace strovik::test
