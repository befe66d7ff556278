// Domain classification against a scripted DNS server, and the port-80 probe
// against loopback listeners. Port-80 addresses used here: 127.0.3.80 to
// 127.0.3.85 and ::1 (no other test program uses them).
#include "service/classify.hpp"

#include "../support/domain_info.hpp"
#include "../support/fake_dns.hpp"
#include "platform/net.hpp"
#include "proxy/proxy_list.hpp"
#include "resolve/dns_message.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <set>

namespace strovik {
namespace {

using test::resolveDomainInfo;

using namespace std::chrono_literals;
using test::DnsReplyBuilder;
using test::FakeDnsQuery;
using test::FakeDnsSend;
using test::FakeDnsServer;
using test::LoopbackListener;
using test::runTask;

// Zones hand out these two addresses, so the probe result follows from which one a name resolves
// to. This one is open only while a test holds its own LoopbackListener on it; a test that expects
// an open port must create that first and keep it in scope until the check is done.
constexpr const char* kOpenIp = "127.0.3.84";    // a listener on port 80
constexpr const char* kClosedIp = "127.0.3.85";  // nothing listens here

// The messages of the log lines written while `f` runs (date and time cut off).
template <class F>
std::vector<std::string> logLines(F&& f) {
    ::testing::internal::CaptureStderr();
    // The return value of `f` is dropped, so callers hand results out through captured variables.
    // gtest allows one stderr capture at a time, so calls to this helper must not nest.
    f();
    std::string out = ::testing::internal::GetCapturedStderr();
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < out.size()) {
        auto nl = out.find('\n', start);
        // A last line without a newline is still kept: the end of the text stands in for the
        // newline, and `start` then moves past the end and stops the loop.
        if (nl == std::string::npos) nl = out.size();
        // The date takes 10 characters, the time 8, and the two blanks bring the prefix to 20. A
        // shorter line is kept whole, so stray stderr output still shows up in a comparison.
        std::string line = out.substr(start, nl - start);
        // "YYYY/MM/DD HH:MM:SS " comes first.
        lines.push_back(line.size() >= 20 ? line.substr(20) : line);
        start = nl + 1;
    }
    return lines;
}

Config logging() {
    Config cfg;
    cfg.logEnabled = true;
    return cfg;
}

TEST(CheckHTTP80, DirectProbes) {
    auto open = LoopbackListener::open("127.0.3.80", 80);
    ASSERT_TRUE(open) << "cannot listen on 127.0.3.80:80";
    struct Case {
        const char* name;
        const char* ip;
        bool logEnabled;
        bool want;
        std::vector<std::string> log;
    } cases[] = {
        {"open", "127.0.3.80", true, true, {}},
        {"refused",
         "127.0.3.81",
         true,
         false,
         {"HTTP80 direct check failed for host.test (127.0.3.81): dial tcp 127.0.3.81:80: connect: connection refused"}},
        {"refused, logging off", "127.0.3.81", false, false, {}},
        {"no address", "", true, false, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Config cfg;
        cfg.logEnabled = c.logEnabled;
        bool got = false;
        // The context is built inside the loop, so each case gets its own full 10 seconds.
        auto lines = logLines([&] { got = runTask(checkHttp80(Context::withTimeout(10s), cfg, nullptr, "host.test", c.ip)); });
        EXPECT_EQ(got, c.want);
        EXPECT_EQ(lines, c.log);
    }
}

TEST(CheckHTTP80, IPv6AddressGoesInBrackets) {
    // The deadline is already 1 ms in the past, so the expected text is a timeout and no listener
    // is needed. That lets the bracketed form `[::1]:80` be checked before the skip below for
    // hosts where ::1 cannot be bound.
    Context expired{Clock::now() - 1ms, nullptr};
    auto lines = logLines([&] { EXPECT_FALSE(runTask(checkHttp80(expired, logging(), nullptr, "v6.test", "::1"))); });
    EXPECT_EQ(lines, std::vector<std::string>{"HTTP80 direct check failed for v6.test (::1): dial tcp [::1]:80: i/o timeout"});

    auto open = LoopbackListener::open("::1", 80);
    if (!open) GTEST_SKIP() << "cannot listen on [::1]:80";
    EXPECT_TRUE(runTask(checkHttp80(Context::withTimeout(10s), Config{}, nullptr, "v6.test", "::1")));
}

TEST(CheckHTTP80, AnEndedContextFailsAtOnce) {
    // The port is open, so a connect that was allowed to run could succeed; a false result
    // therefore comes from the ended context. `got` starts as true for the same reason: it must be
    // overwritten to pass.
    auto open = LoopbackListener::open("127.0.3.82", 80);
    ASSERT_TRUE(open);
    Context expired{Clock::now() - 1ms, nullptr};
    bool got = true;
    auto lines = logLines([&] { got = runTask(checkHttp80(expired, logging(), nullptr, "h.test", "127.0.3.82")); });
    EXPECT_FALSE(got);
    EXPECT_EQ(lines, std::vector<std::string>{"HTTP80 direct check failed for h.test (127.0.3.82): dial tcp "
                                              "127.0.3.82:80: i/o timeout"});
}

TEST(CheckHTTP80, AnUnansweredConnectEndsWithTheDeadline) {
    // A full listener leaves the connect pending instead of accepting or refusing it, so the 300
    // ms deadline is what ends the check.
    auto full = LoopbackListener::openFull("127.0.3.83", 80);
    ASSERT_TRUE(full) << "cannot fill a listener on 127.0.3.83:80";
    EXPECT_FALSE(runTask(checkHttp80(Context::withTimeout(300ms), Config{}, nullptr, "h.test", "127.0.3.83")));
}

TEST(CheckHTTP80, ThroughAProxyFailureLogsWithAnEmptyLabel) {
    // The target itself is reachable, so falling back to a direct connect would return true and
    // fail the test.
    auto open = LoopbackListener::open("127.0.3.80", 80);
    ASSERT_TRUE(open);
    Config cfg = logging();
    cfg.useProxy = true;
    auto pool = newProxyPool();  // no proxies: the direct port must not be used
    // The cast gives both list elements the type ProxyPool*; a bare nullptr beside pool.get()
    // would leave the list without a single deducible type.
    for (ProxyPool* p : {static_cast<ProxyPool*>(nullptr), pool.get()}) {
        SCOPED_TRACE(p ? "empty pool" : "no pool");
        bool got = true;
        auto lines = logLines([&] { got = runTask(checkHttp80(Context::withTimeout(10s), cfg, p, "h.test", "127.0.3.80")); });
        EXPECT_FALSE(got);
        // This must be an ASSERT, because the next line indexes the first element.
        ASSERT_EQ(lines.size(), 1u);
        // Calling rfind with position 0 tests for a prefix, so the reason after the colon is left
        // open. The two blanks after "proxy" are the empty label between its separators.
        EXPECT_EQ(lines[0].rfind("HTTP80 check via proxy  failed for h.test (127.0.3.80): ", 0), 0u) << lines[0];
    }
}

// A scripted zone: answers per (name, type); unknown names get NXDOMAIN.
struct Zone {
    // Keys are full names with the final dot, plus the record type. Each function adds records to
    // a builder already made from the query; one that returns it unchanged gives an answer without
    // records.
    std::map<std::pair<std::string, std::uint16_t>, std::function<DnsReplyBuilder&(DnsReplyBuilder&)>> answers;
    // A query listed here gets no datagram at all, so the client has to wait for its own timeout.
    std::set<std::pair<std::string, std::uint16_t>> silent;
    std::set<std::pair<std::string, std::uint16_t>> servfail;

    // The order decides when a key is listed twice: silence wins over SERVFAIL, and SERVFAIL wins
    // over a scripted answer. The sets are per type, so alias.test. can answer A and still fail
    // CNAME.
    std::vector<FakeDnsSend> operator()(const FakeDnsQuery& q) const {
        auto key = std::make_pair(q.name, q.type);
        if (silent.count(key)) return {};
        DnsReplyBuilder b(q);
        if (servfail.count(key)) return {{b.rcode(2).bytes(), 0ms}};
        auto it = answers.find(key);
        if (it != answers.end()) return {{it->second(b).bytes(), 0ms}};
        bool known = false;
        // A name scripted for another type gets a reply without records instead of NXDOMAIN:
        // asking second.test. for CNAME when it has only an A entry is such a case. Names listed
        // just in `silent` or `servfail` do not count as known.
        for (const auto& [k, v] : answers) known = known || k.first == q.name;
        return {{(known ? b : b.rcode(3)).bytes(), 0ms}};
    }
};

// The default context is evaluated at each call, so its 10 seconds start when the classification
// does. The null argument in the body means there is no proxy pool, and the resolver stays alive
// until runTask has returned the result.
DomainInfo classify(FakeDnsServer& fake, const std::string& domain, Context ctx = Context::withTimeout(10s),
                    const Config& cfg = Config{}) {
    auto r = makeDnsResolver(DnsResolverSettings{joinHostPort(fake.address(), std::int64_t{fake.port()}), DnsTransport::udp});
    return runTask(resolveDomainInfo(ctx, cfg, *r, nullptr, domain));
}

TEST(ResolveDomainInfo, OnlyTheFirstSRVRecordInAnswerOrderCounts) {
    auto open = LoopbackListener::open(kOpenIp, 80);
    ASSERT_TRUE(open);
    Zone zone;
    // The first record has the worse priority, 20 against 1, so sorting by priority would pick
    // second.test and port 25571. The expected result is first.test and 25570. The targets have
    // different addresses, one open and one closed, so the probe result also shows which was used.
    zone.answers[{"_minecraft._tcp.example.test.", kDnsTypeSrv}] = [](DnsReplyBuilder& b) -> DnsReplyBuilder& {
        return b.srv("_minecraft._tcp.example.test.", 20, 0, 25570, "first.test.")
            .srv("_minecraft._tcp.example.test.", 1, 100, 25571, "second.test.");
    };
    zone.answers[{"first.test.", kDnsTypeA}] = [](DnsReplyBuilder& b) -> DnsReplyBuilder& {
        return b.a("first.test.", kOpenIp);
    };
    zone.answers[{"second.test.", kDnsTypeA}] = [](DnsReplyBuilder& b) -> DnsReplyBuilder& {
        return b.a("second.test.", kClosedIp);
    };
    FakeDnsServer fake(zone);
    auto d = classify(fake, "example.test");
    ASSERT_TRUE(d.srv);
    EXPECT_TRUE(d.srv->exists);
    EXPECT_EQ(d.srv->srvTarget, "first.test");
    EXPECT_EQ(d.srv->srvPort, 25570);
    EXPECT_EQ(d.srv->srvTargetIp, kOpenIp);
    EXPECT_TRUE(d.srv->srv80PortOpen);
    // example.test. has no entry of its own, so its A query gets NXDOMAIN and the result holds the
    // SRV part alone.
    EXPECT_FALSE(d.a);
    EXPECT_EQ(classificationText(d.classification), "DOMAIN_SRV_ONLY");
}

TEST(ResolveDomainInfo, ARootTargetLeavesTheTargetEmptyAndIsNotProbed) {
    auto open = LoopbackListener::open(kOpenIp, 80);
    ASSERT_TRUE(open);
    Zone zone;
    zone.answers[{"_minecraft._tcp.example.test.", kDnsTypeSrv}] = [](DnsReplyBuilder& b) -> DnsReplyBuilder& {
        return b.srv("_minecraft._tcp.example.test.", 0, 0, 25565, ".");
    };
    // The root name is given an A entry without records, so its lookup is answered but yields no
    // address.
    zone.answers[{".", kDnsTypeA}] = [](DnsReplyBuilder& b) -> DnsReplyBuilder& { return b; };
    zone.answers[{"example.test.", kDnsTypeA}] = [](DnsReplyBuilder& b) -> DnsReplyBuilder& {
        return b.a("example.test.", kOpenIp);
    };
    FakeDnsServer fake(zone);
    DomainInfo d;
    auto lines = logLines([&] { d = classify(fake, "example.test", Context::withTimeout(10s), logging()); });
    // Logging is on and the domain's own address is open, so a line here would mean some other
    // check had failed. The front() call is evaluated only when the expectation fails, which is
    // when a line exists.
    EXPECT_TRUE(lines.empty()) << lines.front();
    ASSERT_TRUE(d.srv);
    EXPECT_EQ(d.srv->srvTarget, "");
    EXPECT_EQ(d.srv->srvTargetIp, "");
    EXPECT_FALSE(d.srv->srv80PortOpen);
    ASSERT_TRUE(d.a);
    EXPECT_EQ(d.a->aIp, kOpenIp);
    EXPECT_TRUE(d.a->a80PortOpen);
    EXPECT_EQ(classificationText(d.classification), "DOMAIN_SRV_AND_A");
    // The root was asked for, as the name "".
    bool askedRoot = false;
    for (const auto& q : fake.queries()) askedRoot = askedRoot || (q.name == "." && q.type == kDnsTypeA);
    EXPECT_TRUE(askedRoot);
}

TEST(ResolveDomainInfo, AFailedCNAMEQueryReadsAsNoAlias) {
    Zone zone;
    // The A reply for alias.test. carries just the alias; the address comes from the entry for
    // target.test. below. The A lookup thus succeeds across an alias while the separate CNAME
    // query gets SERVFAIL.
    zone.answers[{"alias.test.", kDnsTypeA}] = [](DnsReplyBuilder& b) -> DnsReplyBuilder& {
        return b.cname("alias.test.", "target.test.");
    };
    zone.answers[{"target.test.", kDnsTypeA}] = [](DnsReplyBuilder& b) -> DnsReplyBuilder& {
        return b.a("target.test.", kClosedIp);
    };
    zone.servfail.insert({"alias.test.", kDnsTypeCname});
    FakeDnsServer fake(zone);
    auto d = classify(fake, "alias.test");
    EXPECT_FALSE(d.srv);
    ASSERT_TRUE(d.a);
    EXPECT_TRUE(d.a->exists);
    EXPECT_EQ(d.a->aDomain, "alias.test");
    EXPECT_EQ(d.a->aIp, kClosedIp);
    // The alias was visible in the A reply, yet the alias fields follow the CNAME query alone: its
    // failure gives false, "n/a" and the plain address class.
    EXPECT_FALSE(d.a->aIsCname);
    EXPECT_EQ(d.a->cDomain, "n/a");
    EXPECT_FALSE(d.a->a80PortOpen);
    EXPECT_EQ(classificationText(d.classification), "ADDR_ONLY");
}

TEST(ResolveDomainInfo, ADomainWithAFinalDotKeepsIt) {
    Zone zone;
    zone.answers[{"_minecraft._tcp.example.test.", kDnsTypeSrv}] = [](DnsReplyBuilder& b) -> DnsReplyBuilder& {
        return b.srv("_minecraft._tcp.example.test.", 0, 0, 25565, "mc.example.test.");
    };
    zone.answers[{"mc.example.test.", kDnsTypeA}] = [](DnsReplyBuilder& b) -> DnsReplyBuilder& {
        return b.a("mc.example.test.", kClosedIp);
    };
    zone.answers[{"example.test.", kDnsTypeA}] = [](DnsReplyBuilder& b) -> DnsReplyBuilder& {
        return b.a("example.test.", kClosedIp);
    };
    FakeDnsServer fake(zone);
    auto d = classify(fake, "example.test.");
    ASSERT_TRUE(d.srv);
    // The SRV target loses its final dot, while the domain given by the caller keeps it in
    // aDomain.
    EXPECT_EQ(d.srv->srvTarget, "mc.example.test");
    ASSERT_TRUE(d.a);
    EXPECT_EQ(d.a->aDomain, "example.test.");
    EXPECT_EQ(classificationText(d.classification), "DOMAIN_SRV_AND_A");
    auto qs = fake.queries();
    ASSERT_FALSE(qs.empty());
    // The SRV query goes out first, and its name ends in one dot: the dot in the input is not
    // doubled when the full name is built.
    EXPECT_EQ(qs[0].name, "_minecraft._tcp.example.test.");
}

TEST(ResolveDomainInfo, ATimedOutALookupOfTheDomainGivesSRVOnly) {
    Zone zone;
    zone.answers[{"_minecraft._tcp.example.test.", kDnsTypeSrv}] = [](DnsReplyBuilder& b) -> DnsReplyBuilder& {
        return b.srv("_minecraft._tcp.example.test.", 0, 0, 25565, "mc.example.test.");
    };
    zone.answers[{"mc.example.test.", kDnsTypeA}] = [](DnsReplyBuilder& b) -> DnsReplyBuilder& {
        return b.a("mc.example.test.", kClosedIp);
    };
    // Only the domain's own A query is left unanswered. The SRV record and the target's address
    // still resolve, so the timeout costs the A part and nothing already found.
    zone.silent.insert({"example.test.", kDnsTypeA});
    FakeDnsServer fake(zone);
    auto d = classify(fake, "example.test");
    ASSERT_TRUE(d.srv);
    EXPECT_EQ(d.srv->srvTargetIp, kClosedIp);
    EXPECT_FALSE(d.a);
    EXPECT_EQ(classificationText(d.classification), "DOMAIN_SRV_ONLY");
}

// The lookups come before any probe, so a probe that eats the deadline costs
// the DNS facts nothing.
TEST(ResolveDomainInfo, AProbeThatEatsTheDeadlineLeavesTheLookupsWhole) {
    auto full = LoopbackListener::openFull("127.0.3.83", 80);
    ASSERT_TRUE(full);
    Zone zone;
    zone.answers[{"_minecraft._tcp.example.test.", kDnsTypeSrv}] = [](DnsReplyBuilder& b) -> DnsReplyBuilder& {
        return b.srv("_minecraft._tcp.example.test.", 0, 0, 25565, "mc.example.test.");
    };
    zone.answers[{"mc.example.test.", kDnsTypeA}] = [](DnsReplyBuilder& b) -> DnsReplyBuilder& {
        // The SRV target points at the full listener, so its probe hangs until the 800 ms are
        // gone. Had it run before the A lookup of example.test., that lookup would have had no
        // time left and d.a would be empty.
        return b.a("mc.example.test.", "127.0.3.83");
    };
    zone.answers[{"example.test.", kDnsTypeA}] = [](DnsReplyBuilder& b) -> DnsReplyBuilder& {
        return b.a("example.test.", kClosedIp);
    };
    FakeDnsServer fake(zone);
    auto d = classify(fake, "example.test", Context::withTimeout(800ms));
    ASSERT_TRUE(d.srv);
    EXPECT_EQ(d.srv->srvTargetIp, "127.0.3.83");
    EXPECT_FALSE(d.srv->srv80PortOpen);
    ASSERT_TRUE(d.a);
    EXPECT_EQ(d.a->aIp, kClosedIp);
    // Nothing listens on this address, so the result is false whether its probe was refused or had
    // no time left.
    EXPECT_FALSE(d.a->a80PortOpen);
    EXPECT_EQ(classificationText(d.classification), "DOMAIN_SRV_AND_A");
}

}  // namespace
}  // namespace strovik
