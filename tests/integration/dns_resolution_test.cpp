// Lookups and domain classification against a real DNS server (dnsmasq) on
// loopback, over UDP and over TCP. Port-80 addresses: 127.0.3.90 has a
// listener in these tests, 127.0.3.91 never has one.
#include "../support/domain_info.hpp"
#include "../support/dns_fixture.hpp"
#include "../support/fake_dns.hpp"
#include "platform/net.hpp"
#include "service/classify.hpp"
#include "resolve/dns.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

namespace strovik {
namespace {

using test::resolveDomainInfo;

using namespace std::chrono_literals;
using test::DnsServerFixture;
using test::LoopbackListener;
using test::runTask;
using test::ZoneRecord;

constexpr const char* kOpenIp = "127.0.3.90";
constexpr const char* kClosedIp = "127.0.3.91";

// No A record exists for srvonly.test or multi.test themselves, only for their SRV targets, and
// that is what makes them SRV-only. Targets reuse the two loopback addresses, so the port-80
// result for a name follows from the address it ends at.
std::vector<ZoneRecord> testZone() {
    return {
        // SRV and A
        ZoneRecord::SRV("_minecraft._tcp.both.test", "mc.both.test", 25565),
        ZoneRecord::A("mc.both.test", kOpenIp),
        ZoneRecord::A("both.test", kClosedIp),
        // SRV only
        ZoneRecord::SRV("_minecraft._tcp.srvonly.test", "mc.srvonly.test", 25566),
        ZoneRecord::A("mc.srvonly.test", kClosedIp),
        // SRV whose target has no address
        ZoneRecord::SRV("_minecraft._tcp.notarget.test", "nowhere.notarget.test", 25567),
        ZoneRecord::A("notarget.test", kClosedIp),
        // A only
        ZoneRecord::A("aonly.test", kOpenIp),
        // a chain of aliases ending at aonly.test
        ZoneRecord::CNAME("alias.test", "mid.test"),
        ZoneRecord::CNAME("mid.test", "aonly.test"),
        // several SRV records, the lower priority value second
        ZoneRecord::SRV("_minecraft._tcp.multi.test", "mc.both.test", 25570, 10, 5),
        ZoneRecord::SRV("_minecraft._tcp.multi.test", "mc.srvonly.test", 25571, 1, 5),
    };
}

// The parameter is the transport name, so each test body runs once over UDP and once over TCP
// against the same zone.
class RealDNSTest : public ::testing::TestWithParam<const char*> {
protected:
    // The server must start first, because the resolver is built from its address and port. A
    // fatal failure here makes GoogleTest skip the test body, so the tests can use the three
    // pointers unchecked.
    void SetUp() override {
        auto started = DnsServerFixture::start(testZone());
        ASSERT_TRUE(started) << started.error().text();
        server_ = std::move(*started);
        // The result of dnsTransportOf is dereferenced unchecked, so a name added to the
        // instantiation below must be one it knows.
        resolver_ = makeDnsResolver(DnsResolverSettings{joinHostPort(server_->address(), std::int64_t{server_->port()}),
                                                        *dnsTransportOf(GetParam())});
        listener_ = LoopbackListener::open(kOpenIp, 80);
        ASSERT_TRUE(listener_) << "cannot listen on " << kOpenIp << ":80";
    }

    // Each call starts a new ten-second deadline, so several lookups in one test don't eat into
    // each other's time.
    static Context ctx() { return Context::withTimeout(10s); }

    DomainInfo classify(const std::string& domain) {
        return runTask(resolveDomainInfo(ctx(), Config{}, *resolver_, nullptr, domain));
    }

    // Members are destroyed in reverse order, so the resolver goes before the server it talks to.
    std::unique_ptr<DnsServerFixture> server_;
    std::unique_ptr<DnsResolver> resolver_;
    std::unique_ptr<LoopbackListener> listener_;
};

// The name generator ends each test name with the transport, as in
// Transports/RealDNSTest.FailedLookups/udp.
INSTANTIATE_TEST_SUITE_P(Transports, RealDNSTest, ::testing::Values("udp", "tcp"),
                         [](const auto& info) { return std::string(info.param); });

TEST_P(RealDNSTest, SeveralSRVRecordsAreAllReturned) {
    auto r = runTask(resolver_->lookupSrv(ctx(), "minecraft", "tcp", "multi.test"));
    ASSERT_TRUE(r) << r.error().text();
    // A set makes the comparison independent of answer order, which the server shuffles. Targets
    // come back fully qualified, with the trailing dot.
    std::set<std::pair<std::string, int>> got;
    for (const auto& s : *r) got.insert({s.target, s.port});
    EXPECT_EQ(got, (std::set<std::pair<std::string, int>>{{"mc.both.test.", 25570}, {"mc.srvonly.test.", 25571}}));
}

TEST_P(RealDNSTest, ALookupFollowsAChainOfAliases) {
    auto a = runTask(resolver_->lookupA(ctx(), "alias.test"));
    ASSERT_TRUE(a) << a.error().text();
    ASSERT_EQ(a->size(), 1u);
    EXPECT_EQ(ipText(a->front()), kOpenIp);
    // The address lookup runs through both aliases to aonly.test, but the CNAME lookup reports
    // just the first hop, mid.test. A name without an alias is a success with an empty string, not
    // an error.
    auto c = runTask(resolver_->lookupCname(ctx(), "alias.test"));
    ASSERT_TRUE(c) << c.error().text();
    EXPECT_EQ(*c, "mid.test.");
    auto none = runTask(resolver_->lookupCname(ctx(), "aonly.test"));
    ASSERT_TRUE(none) << none.error().text();
    EXPECT_EQ(*none, "");
}

TEST_P(RealDNSTest, FailedLookups) {
    auto nx = runTask(resolver_->lookupA(ctx(), "nothing.test"));
    ASSERT_FALSE(nx);
    EXPECT_EQ(nx.error().text(), "dns query failed, rcode=3");
    // The name asked for is _minecraft._tcp.aonly.test, which the zone lacks, so the code is 3 (no
    // such name) although aonly.test itself exists. The lookup below differs: its name exists
    // without an A record, which gives a text of its own.
    auto nxSrv = runTask(resolver_->lookupSrv(ctx(), "minecraft", "tcp", "aonly.test"));
    ASSERT_FALSE(nxSrv);
    EXPECT_EQ(nxSrv.error().text(), "dns query failed, rcode=3");
    // The name exists with an SRV record only.
    auto noA = runTask(resolver_->lookupA(ctx(), "_minecraft._tcp.both.test"));
    ASSERT_FALSE(noA);
    EXPECT_EQ(noA.error().text(), "no A records for _minecraft._tcp.both.test");
}

TEST_P(RealDNSTest, Classifications) {
    struct Want {
        const char* domain;
        const char* classification;
        // SRV facts; srvTarget null: no SrvInfo
        const char* srvTarget;
        int srvPort;
        const char* srvIp;
        bool srvOpen;
        // A facts; aIp null: no AInfo
        const char* aIp;
        const char* cDomain;
        bool isCname;
        bool aOpen;
    } cases[] = {
        {"both.test", "DOMAIN_SRV_AND_A", "mc.both.test", 25565, kOpenIp, true, kClosedIp, "n/a", false, false},
        {"srvonly.test", "DOMAIN_SRV_ONLY", "mc.srvonly.test", 25566, kClosedIp, false, nullptr, "", false, false},
        {"notarget.test", "DOMAIN_SRV_AND_A", "nowhere.notarget.test", 25567, "", false, kClosedIp, "n/a", false, false},
        {"aonly.test", "ADDR_ONLY", nullptr, 0, "", false, kOpenIp, "n/a", false, true},
        {"nothing.test", "ADDR_ONLY", nullptr, 0, "", false, nullptr, "", false, false},
        {"alias.test", "ADDR_ONLY", nullptr, 0, "", false, kOpenIp, "mid.test", true, true},
        {"both.test.", "DOMAIN_SRV_AND_A", "mc.both.test", 25565, kOpenIp, true, kClosedIp, "n/a", false, false},
    };
    for (const auto& w : cases) {
        SCOPED_TRACE(w.domain);
        auto d = classify(w.domain);
        EXPECT_EQ(classificationText(d.classification), w.classification);
        // Presence is compared first, so a missing or unexpected part is reported; the guard then
        // keeps the field checks from dereferencing null.
        EXPECT_EQ(d.srv != nullptr, w.srvTarget != nullptr);
        if (d.srv && w.srvTarget) {
            EXPECT_TRUE(d.srv->exists);
            EXPECT_EQ(d.srv->srvTarget, w.srvTarget);
            EXPECT_EQ(d.srv->srvPort, w.srvPort);
            EXPECT_EQ(d.srv->srvTargetIp, w.srvIp);
            EXPECT_EQ(d.srv->srv80PortOpen, w.srvOpen);
        }
        EXPECT_EQ(d.a != nullptr, w.aIp != nullptr);
        if (d.a && w.aIp) {
            EXPECT_TRUE(d.a->exists);
            // The A part keeps the domain exactly as it was given, so "both.test." must come back
            // with its dot, while SRV targets are expected without one.
            EXPECT_EQ(d.a->aDomain, w.domain);
            EXPECT_EQ(d.a->aIp, w.aIp);
            EXPECT_EQ(d.a->cDomain, w.cDomain);
            EXPECT_EQ(d.a->aIsCname, w.isCname);
            EXPECT_EQ(d.a->a80PortOpen, w.aOpen);
        }
    }
}

TEST_P(RealDNSTest, WithSeveralSRVRecordsOneOfThemIsUsedWhole) {
    auto d = classify("multi.test");
    ASSERT_TRUE(d.srv);
    // The server shuffles the records; whichever came first supplies target,
    // port and address together.
    if (d.srv->srvTarget == "mc.both.test") {
        EXPECT_EQ(d.srv->srvPort, 25570);
        EXPECT_EQ(d.srv->srvTargetIp, kOpenIp);
    } else {
        EXPECT_EQ(d.srv->srvTarget, "mc.srvonly.test");
        EXPECT_EQ(d.srv->srvPort, 25571);
        EXPECT_EQ(d.srv->srvTargetIp, kClosedIp);
    }
    // multi.test has no A record of its own, so the result is SRV-only whichever record was used.
    EXPECT_EQ(classificationText(d.classification), "DOMAIN_SRV_ONLY");
}

}  // namespace
}  // namespace strovik
