// Lookups and domain classification against a real DNS server (dnsmasq) on
// loopback, over UDP and over TCP. Port-80 addresses: 127.0.3.90 has a
// listener in these tests, 127.0.3.91 never has one.
#include "../support/dns_fixture.hpp"
#include "../support/fake_dns.hpp"
#include "platform/net.hpp"
#include "resolve/classify.hpp"
#include "resolve/dns.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

namespace strovik {
namespace {

using namespace std::chrono_literals;
using test::DNSServerFixture;
using test::LoopbackListener;
using test::runTask;
using test::ZoneRecord;

constexpr const char* kOpenIP = "127.0.3.90";
constexpr const char* kClosedIP = "127.0.3.91";

std::vector<ZoneRecord> testZone() {
    return {
        // SRV and A
        ZoneRecord::SRV("_minecraft._tcp.both.test", "mc.both.test", 25565),
        ZoneRecord::A("mc.both.test", kOpenIP),
        ZoneRecord::A("both.test", kClosedIP),
        // SRV only
        ZoneRecord::SRV("_minecraft._tcp.srvonly.test", "mc.srvonly.test", 25566),
        ZoneRecord::A("mc.srvonly.test", kClosedIP),
        // SRV whose target has no address
        ZoneRecord::SRV("_minecraft._tcp.notarget.test", "nowhere.notarget.test", 25567),
        ZoneRecord::A("notarget.test", kClosedIP),
        // A only
        ZoneRecord::A("aonly.test", kOpenIP),
        // a chain of aliases ending at aonly.test
        ZoneRecord::CNAME("alias.test", "mid.test"),
        ZoneRecord::CNAME("mid.test", "aonly.test"),
        // several SRV records, the lower priority value second
        ZoneRecord::SRV("_minecraft._tcp.multi.test", "mc.both.test", 25570, 10, 5),
        ZoneRecord::SRV("_minecraft._tcp.multi.test", "mc.srvonly.test", 25571, 1, 5),
    };
}

class RealDNSTest : public ::testing::TestWithParam<const char*> {
protected:
    void SetUp() override {
        auto started = DNSServerFixture::start(testZone());
        ASSERT_TRUE(started) << started.error().text();
        server_ = std::move(*started);
        Config cfg;
        cfg.DNSServer = server_->address();
        cfg.DNSPort = std::to_string(server_->port());
        cfg.DNSMode = GetParam();
        resolver_ = NewDNSResolver(cfg);
        listener_ = LoopbackListener::open(kOpenIP, 80);
        ASSERT_TRUE(listener_) << "cannot listen on " << kOpenIP << ":80";
    }

    static Context ctx() { return Context::withTimeout(10s); }

    DomainInfo classify(const std::string& domain) {
        return runTask(resolveDomainInfo(ctx(), Config{}, *resolver_, nullptr, domain));
    }

    std::unique_ptr<DNSServerFixture> server_;
    std::unique_ptr<DNSResolver> resolver_;
    std::unique_ptr<LoopbackListener> listener_;
};

INSTANTIATE_TEST_SUITE_P(Transports, RealDNSTest, ::testing::Values("udp", "tcp"),
                         [](const auto& info) { return std::string(info.param); });

TEST_P(RealDNSTest, SeveralSRVRecordsAreAllReturned) {
    auto r = runTask(resolver_->LookupSRV(ctx(), "minecraft", "tcp", "multi.test"));
    ASSERT_TRUE(r) << r.error().text();
    std::set<std::pair<std::string, int>> got;
    for (const auto& s : *r) got.insert({s.Target, s.Port});
    EXPECT_EQ(got, (std::set<std::pair<std::string, int>>{{"mc.both.test.", 25570}, {"mc.srvonly.test.", 25571}}));
}

TEST_P(RealDNSTest, ALookupFollowsAChainOfAliases) {
    auto a = runTask(resolver_->LookupA(ctx(), "alias.test"));
    ASSERT_TRUE(a) << a.error().text();
    ASSERT_EQ(a->size(), 1u);
    EXPECT_EQ(ipText(a->front()), kOpenIP);
    auto c = runTask(resolver_->LookupCNAME(ctx(), "alias.test"));
    ASSERT_TRUE(c) << c.error().text();
    EXPECT_EQ(*c, "mid.test.");
    auto none = runTask(resolver_->LookupCNAME(ctx(), "aonly.test"));
    ASSERT_TRUE(none) << none.error().text();
    EXPECT_EQ(*none, "");
}

TEST_P(RealDNSTest, FailedLookups) {
    auto nx = runTask(resolver_->LookupA(ctx(), "nothing.test"));
    ASSERT_FALSE(nx);
    EXPECT_EQ(nx.error().text(), "dns query failed, rcode=3");
    auto nxSRV = runTask(resolver_->LookupSRV(ctx(), "minecraft", "tcp", "aonly.test"));
    ASSERT_FALSE(nxSRV);
    EXPECT_EQ(nxSRV.error().text(), "dns query failed, rcode=3");
    // The name exists with an SRV record only.
    auto noA = runTask(resolver_->LookupA(ctx(), "_minecraft._tcp.both.test"));
    ASSERT_FALSE(noA);
    EXPECT_EQ(noA.error().text(), "no A records for _minecraft._tcp.both.test");
}

TEST_P(RealDNSTest, Classifications) {
    struct Want {
        const char* domain;
        const char* classification;
        // SRV facts; srvTarget null: no SRVInfo
        const char* srvTarget;
        int srvPort;
        const char* srvIP;
        bool srvOpen;
        // A facts; aIP null: no AInfo
        const char* aIP;
        const char* cDomain;
        bool isCNAME;
        bool aOpen;
    } cases[] = {
        {"both.test", "DOMAIN_SRV_AND_A", "mc.both.test", 25565, kOpenIP, true, kClosedIP, "n/a", false, false},
        {"srvonly.test", "DOMAIN_SRV_ONLY", "mc.srvonly.test", 25566, kClosedIP, false, nullptr, "", false, false},
        {"notarget.test", "DOMAIN_SRV_AND_A", "nowhere.notarget.test", 25567, "", false, kClosedIP, "n/a", false, false},
        {"aonly.test", "ADDR_ONLY", nullptr, 0, "", false, kOpenIP, "n/a", false, true},
        {"nothing.test", "ADDR_ONLY", nullptr, 0, "", false, nullptr, "", false, false},
        {"alias.test", "ADDR_ONLY", nullptr, 0, "", false, kOpenIP, "mid.test", true, true},
        {"both.test.", "DOMAIN_SRV_AND_A", "mc.both.test", 25565, kOpenIP, true, kClosedIP, "n/a", false, false},
    };
    for (const auto& w : cases) {
        SCOPED_TRACE(w.domain);
        auto d = classify(w.domain);
        EXPECT_EQ(d.classification, w.classification);
        EXPECT_EQ(d.SRV != nullptr, w.srvTarget != nullptr);
        if (d.SRV && w.srvTarget) {
            EXPECT_TRUE(d.SRV->Exists);
            EXPECT_EQ(d.SRV->SRVTarget, w.srvTarget);
            EXPECT_EQ(d.SRV->SRVPort, w.srvPort);
            EXPECT_EQ(d.SRV->SRVTargetIP, w.srvIP);
            EXPECT_EQ(d.SRV->SRV80PortOpen, w.srvOpen);
        }
        EXPECT_EQ(d.A != nullptr, w.aIP != nullptr);
        if (d.A && w.aIP) {
            EXPECT_TRUE(d.A->Exists);
            EXPECT_EQ(d.A->ADomain, w.domain);
            EXPECT_EQ(d.A->AIP, w.aIP);
            EXPECT_EQ(d.A->CDomain, w.cDomain);
            EXPECT_EQ(d.A->AIsCNAME, w.isCNAME);
            EXPECT_EQ(d.A->A80PortOpen, w.aOpen);
        }
    }
}

TEST_P(RealDNSTest, WithSeveralSRVRecordsOneOfThemIsUsedWhole) {
    auto d = classify("multi.test");
    ASSERT_TRUE(d.SRV);
    // The server shuffles the records; whichever came first supplies target,
    // port and address together.
    if (d.SRV->SRVTarget == "mc.both.test") {
        EXPECT_EQ(d.SRV->SRVPort, 25570);
        EXPECT_EQ(d.SRV->SRVTargetIP, kOpenIP);
    } else {
        EXPECT_EQ(d.SRV->SRVTarget, "mc.srvonly.test");
        EXPECT_EQ(d.SRV->SRVPort, 25571);
        EXPECT_EQ(d.SRV->SRVTargetIP, kClosedIP);
    }
    EXPECT_EQ(d.classification, "DOMAIN_SRV_ONLY");
}

}  // namespace
}  // namespace strovik
