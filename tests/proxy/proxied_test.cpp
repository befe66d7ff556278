/*
 * Exercises dialViaProxy and udpAssociateViaProxy against scripted SOCKS5 servers on the loopback
 * interface, which read a number of bytes, write a reply, hold or close. A pool is made from list
 * text, a call runs to its end on a local io_context, and then the error text, the blacklist and
 * the number of accepted connections are compared. Together they fix which failures take a proxy
 * out of use, how many proxies one call may try, and which step an error names. A pool index
 * counts usable entries from 0, while a connection's label is the line number in the list text.
 */
#include "proxy/proxied.hpp"

#include "../support/fake_socks5.hpp"
#include "../support/proxy_lists.hpp"
#include "proxy/proxy_list.hpp"
#include "proxy/socks5.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <gtest/gtest.h>

#include <unistd.h>

#include <string>
#include <vector>

namespace strovik {
namespace {

namespace asio = boost::asio;
using test::proxyPoolFromText;
using namespace std::chrono_literals;
using test::FakeSocks5;
namespace fake = test::fake;

std::string refusedLine() { return "127.0.0.1:" + std::to_string(test::refusedLoopbackPort()); }

// The ten-minute default is relied on by the test that checks the blacklist end against before +
// 10min and after + 10min.
ProxySettings cfgWith(std::int64_t attempts, std::int64_t minutes = 10) {
    return ProxySettings{attempts, std::chrono::minutes(minutes)};
}

// The returned connection holds sockets tied to io, so the caller's io_context has to outlive it.
// The default destination is from a range reserved for documentation, and the scripted proxy
// answers in its place.
Result<ProxiedConn> dial(asio::io_context& io, const Context& ctx, const ProxySettings& settings, ProxyPool& pool,
                         std::string_view addr = "192.0.2.10:25565") {
    return test::runUntilDone(io, dialViaProxy(ctx, settings, pool, addr));
}

// A datagram sent through the association comes back from the relay whole.
void expectRelayRoundTrip(Socks5UdpConn& conn) {
    const Bytes payload = {'p', 'i', 'n', 'g'};
    auto dgram = buildSocks5UdpDatagram(asio::ip::make_address("192.0.2.10"), 19132, payload);
    // An ASSERT in a helper leaves only the helper, so the calling test goes on after a failure
    // here.
    ASSERT_TRUE(dgram);
    conn.udpConn.send(asio::buffer(*dgram));
    std::vector<std::uint8_t> buf(2048);
    // This receive blocks until a datagram arrives. The buffer is far larger than the header and
    // four bytes sent, so nothing is cut off.
    std::size_t n = conn.udpConn.receive(asio::buffer(buf));
    auto back = parseSocks5UdpDatagram(std::span<const std::uint8_t>(buf.data(), n));
    ASSERT_TRUE(back);
    EXPECT_EQ(Bytes(back->begin(), back->end()), payload);
}

// blacklistedUntil returns an empty optional for a proxy in use, so this counts the entries that
// hold a time.
int blacklistedCount(ProxyPool& pool) {
    int n = 0;
    for (std::int64_t i = 0; i < static_cast<std::int64_t>(pool.size()); ++i) n += pool.blacklistedUntil(i) ? 1 : 0;
    return n;
}

TEST(DialViaProxy, SingleRefusingProxyEndsAtSecondPick) {
    auto pool = proxyPoolFromText(refusedLine() + "\n");
    asio::io_context io;
    // The clock is read on both sides of the call because the exact start of the attempt is not
    // visible. The end of the blacklisting has to lie between the two readings plus ten minutes.
    const auto before = ProxyTime::clock::now();
    auto r = dial(io, Context::withTimeout(10s), cfgWith(3), *pool);
    const auto after = ProxyTime::clock::now();
    ASSERT_FALSE(r);
    // Three attempts are allowed, but the first blacklists the only proxy and the second pick
    // finds none. The caller then gets the pool's error, not the refusal that led to it.
    EXPECT_EQ(r.error().text(), "no healthy proxies (all blacklisted)");
    auto until = pool->blacklistedUntil(0);
    ASSERT_TRUE(until);
    EXPECT_GE(*until, before + 10min);
    EXPECT_LE(*until, after + 10min);
}

TEST(DialViaProxy, AttemptCountAndPrefixedError) {
    struct Case {
        std::int64_t attempts;
        int tried;
        std::string err;
    };
    // Zero and negative counts fall back to three attempts. With five attempts and four proxies,
    // all four fail and the fifth pick comes up empty, so the error changes from the last refusal
    // to the pool's own.
    const Case cases[] = {
        {1, 1, "proxy dial error: dial tcp: connect: connection refused"},
        {0, 3, "proxy dial error: dial tcp: connect: connection refused"},
        {-2, 3, "proxy dial error: dial tcp: connect: connection refused"},
        {5, 4, "no healthy proxies (all blacklisted)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.attempts);
        auto pool =
            proxyPoolFromText(refusedLine() + "\n" + refusedLine() + "\n" + refusedLine() + "\n" + refusedLine());
        asio::io_context io;
        auto r = dial(io, Context::withTimeout(10s), cfgWith(c.attempts), *pool);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().text(), c.err);
        EXPECT_EQ(blacklistedCount(*pool), c.tried);
        // The step prefix is wrapped around the original error, which stays reachable as the
        // cause.
        if (c.attempts == 1) {
            ASSERT_NE(r.error().cause(), nullptr);
            EXPECT_EQ(r.error().cause()->text(), "dial tcp: connect: connection refused");
        }
    }
}

TEST(DialViaProxy, BlacklistDurationFromSettings) {
    struct Case {
        std::int64_t minutes;
        std::chrono::minutes want;
    };
    for (const Case& c : {Case{1, 1min}, Case{30, 30min}}) {
        SCOPED_TRACE(c.minutes);
        auto pool = proxyPoolFromText(refusedLine());
        asio::io_context io;
        const auto before = ProxyTime::clock::now();
        (void)dial(io, Context::withTimeout(10s), cfgWith(1, c.minutes), *pool);
        const auto after = ProxyTime::clock::now();
        auto until = pool->blacklistedUntil(0);
        ASSERT_TRUE(until);
        EXPECT_GE(*until, before + c.want);
        EXPECT_LE(*until, after + c.want);
    }
}

TEST(DialViaProxy, SilentProxyFailsAtTheDeadlineAndCountsFromAttemptStart) {
    FakeSocks5 silent({fake::hold()});
    auto pool = proxyPoolFromText(silent.line());
    asio::io_context io;
    // The deadline is 300 ms away and the blacklisting lasts one minute. Counted from the start of
    // the attempt, its end minus one minute falls before the deadline; counted from the failure,
    // it could not.
    const auto ctx = Context::withTimeout(300ms);
    auto r = dial(io, ctx, cfgWith(1, 1), *pool);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "proxy handshake error: context deadline exceeded");
    EXPECT_TRUE(ctx.expired());
    auto until = pool->blacklistedUntil(0);
    ASSERT_TRUE(until);
    // The attempt began before the deadline although it failed at it.
    EXPECT_LT(*until - 1min, ctx.deadline);
}

TEST(DialViaProxy, SilentAfterGreetingReplyFailsAtConnect) {
    // The three bytes are a greeting offering one method, and {5, 0} accepts it without a login.
    // The handshake is thus complete, and the silence that follows has to be reported as a connect
    // error.
    FakeSocks5 silent({fake::read(3), fake::write({5, 0}), fake::hold()});
    auto pool = proxyPoolFromText(silent.line());
    asio::io_context io;
    auto r = dial(io, Context::withTimeout(300ms), cfgWith(1), *pool);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "proxy connect error: context deadline exceeded");
    EXPECT_TRUE(pool->blacklistedUntil(0));
}

TEST(DialViaProxy, ExpiredContextFailsEveryDialAndBlacklists) {
    FakeSocks5 a(fake::connectOk()), b(fake::connectOk());
    auto pool = proxyPoolFromText(a.line() + "\n" + b.line());
    asio::io_context io;
    // The deadline has already passed when the call starts, so an attempt fails before a
    // connection is made, yet it still counts against the proxy that was picked.
    Context expired{ProxyTime::clock::now() - 1s, nullptr};

    auto one = dial(io, expired, cfgWith(1), *pool);
    ASSERT_FALSE(one);
    EXPECT_EQ(one.error().text(), "proxy dial error: context deadline exceeded");
    EXPECT_EQ(blacklistedCount(*pool), 1);

    // One of the two proxies is still in use here. The first attempt blacklists it and the second
    // pick finds none, so the error is the pool's and not the deadline's.
    auto more = dial(io, expired, cfgWith(3), *pool);
    ASSERT_FALSE(more);
    EXPECT_EQ(more.error().text(), "no healthy proxies (all blacklisted)");
    EXPECT_EQ(blacklistedCount(*pool), 2);
    EXPECT_EQ(a.accepted() + b.accepted(), 0);
}

TEST(DialViaProxy, FailingFirstProxyAlwaysEndsOnTheSecond) {
    struct Case {
        const char* name;
        std::vector<test::Socks5Step> first;
    };
    // One proxy fails while agreeing on a login method, the other after the CONNECT request, with
    // reply code 1. Both are failures of the proxy, so the call has to move on to the next one.
    const Case cases[] = {
        {"handshake refused", {fake::read(3), fake::write({5, 0xFF})}},
        {"general failure", {fake::read(3), fake::write({5, 0}), fake::read(10), fake::write({5, 1, 0, 1})}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeSocks5 bad(c.first), good(fake::connectOk());
        auto pool = proxyPoolFromText("# proxies\n" + bad.line() + "\n" + good.line() + "\n");
        asio::io_context io;
        // Which proxy is picked first is not assumed. Repeating the call makes it likely that the
        // bad one is met at least once, and the checks after the loop also accept that it never
        // was.
        for (int i = 0; i < 12; ++i) {
            auto r = dial(io, Context::withTimeout(10s), cfgWith(3), *pool);
            ASSERT_TRUE(r) << r.error().text();
            EXPECT_EQ(r->label, "3");
            if (i == 0) {
                // The connection carries the destination's stream.
                asio::write(r->conn, asio::buffer(std::string_view("ping")));
                std::string back(4, '\0');
                asio::read(r->conn, asio::buffer(back));
                EXPECT_EQ(back, "ping");
            }
        }
        // Once blacklisted the first proxy is skipped by every later call.
        EXPECT_LE(bad.accepted(), 1);
        EXPECT_TRUE(pool->blacklistedUntil(0).has_value() || bad.accepted() == 0);
        EXPECT_FALSE(pool->blacklistedUntil(1).has_value());
    }
}

// The reply codes by whose fault they are: the proxy's own failures take it
// out of use and move on; a destination's refusal, relayed by a working
// proxy, ends the call with that refusal and leaves every proxy in use.
TEST(DialViaProxy, OnlyTheProxysOwnFailuresBlacklistIt) {
    struct Case {
        std::uint8_t rep;
        bool proxyFault;
    };
    // Codes 3 to 6 report an unreachable network, an unreachable host, a refused connection and an
    // expired TTL, which all concern the destination. Code 9 is not assigned by the protocol and
    // counts against the proxy.
    const Case cases[] = {{1, true},  {2, true},  {3, false}, {4, false}, {5, false},
                          {6, false}, {7, true},  {8, true},  {9, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(int(c.rep));
        // A CONNECT request for an IPv4 address takes 10 bytes: four of header, four of address
        // and two of port.
        const std::vector<test::Socks5Step> script = {fake::read(3), fake::write({5, 0}), fake::read(10),
                                                      fake::write({5, c.rep, 0, 1, 0, 0, 0, 0, 0, 0})};
        // Both proxies follow the same script, so the result does not depend on which is picked
        // first.
        FakeSocks5 a(script), b(script);
        auto pool = proxyPoolFromText(a.line() + "\n" + b.line());
        asio::io_context io;
        auto r = dial(io, Context::withTimeout(10s), cfgWith(3), *pool);
        ASSERT_FALSE(r);
        if (c.proxyFault) {
            EXPECT_EQ(r.error().text(), "no healthy proxies (all blacklisted)");
            EXPECT_EQ(blacklistedCount(*pool), 2);
            EXPECT_EQ(a.accepted() + b.accepted(), 2);
        } else {
            EXPECT_EQ(r.error().text(), "proxy connect error: socks connect failed, REP=" + std::to_string(c.rep));
            EXPECT_EQ(blacklistedCount(*pool), 0);
            // Another proxy would hear the same refusal: none is asked.
            EXPECT_EQ(a.accepted() + b.accepted(), 1);
        }
    }
}

TEST(DialViaProxy, ProbesOfHostsWithoutAWebServerKeepTheProxiesInUse) {
    const std::vector<test::Socks5Step> refuses = {fake::read(3), fake::write({5, 0}), fake::read(10),
                                                   fake::write({5, 5, 0, 1, 0, 0, 0, 0, 0, 0})};
    FakeSocks5 a(refuses), b(refuses);
    auto pool = proxyPoolFromText(a.line() + "\n" + b.line());
    asio::io_context io;
    // Were a refused destination held against the proxy, two calls would empty this pool. Eight
    // calls with the same refusal, and eight connections in total, show that each call used one
    // proxy and left it available.
    for (int i = 0; i < 8; ++i) {
        auto r = dial(io, Context::withTimeout(10s), cfgWith(3), *pool, "192.0.2.10:80");
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().text(), "proxy connect error: socks connect failed, REP=5");
    }
    EXPECT_EQ(blacklistedCount(*pool), 0);
    EXPECT_EQ(a.accepted() + b.accepted(), 8);
}

TEST(DialViaProxy, StepErrorsAreLabelledAndSecretFree) {
    const std::string creds = "sekrit-user:sekrit-pass@";
    struct Case {
        const char* name;
        std::vector<test::Socks5Step> script;
        std::string linePrefix, lineSuffix;
        std::string err;
    };
    // With credentials the greeting has 4 bytes, as it offers two methods, and the login has 25:
    // version, a length and 11 bytes of name, a length and 11 bytes of password. In the last row
    // the extra words become part of the port text, so the dial fails before a connection is made.
    const Case cases[] = {
        {"auth refused", {fake::read(4), fake::write({5, 2}), fake::read(25), fake::write({1, 1})}, creds, "",
         "proxy handshake error: socks5 user/pass auth failed"},
        {"proxy closes", {fake::read(4), fake::close()}, creds, "", "proxy handshake error: EOF"},
        {"connect refused", {fake::read(3), fake::write({5, 0}), fake::read(10), fake::write({5, 5, 0, 1})}, "", "",
         "proxy connect error: socks connect failed, REP=5"},
        {"connection not allowed", {fake::read(3), fake::write({5, 0}), fake::read(10), fake::write({5, 2, 0, 1})}, "",
         "", "proxy connect error: socks connect failed, REP=2"},
        {"port text with trailing words", {fake::hold()}, "", " sekrit-comment", "proxy dial error: dial tcp: invalid port"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeSocks5 f(c.script);
        auto pool = proxyPoolFromText(c.linePrefix + f.line() + c.lineSuffix);
        asio::io_context io;
        // A single attempt keeps the error of the step itself; with more, the one-entry pool would
        // run empty and hide it.
        auto r = dial(io, Context::withTimeout(10s), cfgWith(1), *pool);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().text(), c.err);
        // Neither the credentials or trailing words nor the proxy's port may show up in an error.
        EXPECT_EQ(r.error().text().find("sekrit"), std::string::npos);
        EXPECT_EQ(r.error().text().find(std::to_string(f.port())), std::string::npos);
    }
}

TEST(DialViaProxy, UnusableDestinationLeavesProxiesAlone) {
    FakeSocks5 f(fake::connectOk());
    auto pool = proxyPoolFromText(f.line());
    asio::io_context io;
    // A port above 65535, an IPv6 address without brackets and a port that is not a number. The
    // fault lies in the destination, so the call ends before the proxy is contacted and nothing is
    // blacklisted.
    for (const char* dest : {"192.0.2.10:70000", "2001:db8::1:25565", "192.0.2.10:x"}) {
        SCOPED_TRACE(dest);
        auto r = dial(io, Context::withTimeout(10s), cfgWith(3), *pool, dest);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().text().rfind("proxy connect error: ", 0), 0u) << r.error().text();
    }
    EXPECT_EQ(f.accepted(), 0);
    EXPECT_FALSE(pool->blacklistedUntil(0));
}

TEST(DialViaProxy, ProxyGivenByHostName) {
    FakeSocks5 f(fake::connectOk());
    // The name has to be resolved before the proxy can be dialled, unlike the numeric lines used
    // elsewhere.
    auto pool = proxyPoolFromText("localhost:" + std::to_string(f.port()));
    asio::io_context io;
    auto r = dial(io, Context::withTimeout(10s), cfgWith(1), *pool);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->label, "1");
}

TEST(UDPAssociateViaProxy, RelaysADatagramAndCloses) {
    test::UdpEcho relay;
    FakeSocks5 f(fake::udpAssociateOk(relay.port()));
    // The two empty lines are counted for the label but add no pool entries, hence "3" below.
    auto pool = proxyPoolFromText("\n\n" + f.line() + "\n");
    asio::io_context io;
    auto r = test::runUntilDone(io, udpAssociateViaProxy(Context::withTimeout(10s), cfgWith(3), *pool));
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->label, "3");
    EXPECT_EQ(r->proxyAddr, f.line());
    EXPECT_EQ(r->relayAddr.address().to_string(), "127.0.0.1");
    EXPECT_EQ(r->relayAddr.port(), relay.port());

    // The echo stands in for the relay: it returns the header and payload as sent.
    expectRelayRoundTrip(*r);

    // Closing covers the UDP socket and the TCP control connection. The latter matters to the
    // proxy, because in SOCKS5 an association ends with its control connection.
    r->close();
    EXPECT_FALSE(r->udpConn.is_open());
    EXPECT_FALSE(r->tcpConn.is_open());
    EXPECT_TRUE(f.waitConnectionsDone());
    EXPECT_TRUE(f.sawPeerClose());
    r->close();  // a second Close is harmless
}

// A relay given as 0.0.0.0 or :: is the proxy itself: datagrams go to the
// address of the control connection's peer at the replied port, not to this host.
TEST(UDPAssociateViaProxy, UnspecifiedRelayAddressMeansTheProxy) {
    struct Case {
        const char* name;
        Bytes head;
    };
    // These heads stop before the port, which is known only once the relay runs. The address takes
    // 4 bytes for type 1 and 16 for type 4.
    const Case cases[] = {
        {"0.0.0.0", {5, 0, 0, 1, 0, 0, 0, 0}},
        {"::", {5, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::UdpEcho relay;
        Bytes reply = c.head;
        // The port goes out high byte first: 19132, for example, is 0x4ABC and becomes 0x4A, 0xBC.
        reply.push_back(static_cast<std::uint8_t>(relay.port() >> 8));
        reply.push_back(static_cast<std::uint8_t>(relay.port() & 0xFF));
        // The final hold keeps the control connection open while the datagram travels, since the
        // association depends on it.
        FakeSocks5 f({fake::read(3), fake::write({5, 0}), fake::read(10), fake::write(reply), fake::hold()});
        auto pool = proxyPoolFromText(f.line());
        asio::io_context io;
        auto r = test::runUntilDone(io, udpAssociateViaProxy(Context::withTimeout(10s), cfgWith(1), *pool));
        ASSERT_TRUE(r) << r.error().text();
        EXPECT_EQ(r->relayAddr.address().to_string(), "127.0.0.1");
        EXPECT_EQ(r->relayAddr.port(), relay.port());

        expectRelayRoundTrip(*r);
        // The count shows that the datagram reached this relay, at the address filled in from the
        // proxy.
        EXPECT_EQ(relay.datagrams(), 1);
        r->close();
    }
}

TEST(UDPAssociateViaProxy, StepErrors) {
    struct Case {
        const char* name;
        std::vector<test::Socks5Step> script;
        bool refused;
        std::string err;  // a prefix
    };
    // The rows follow the order of the steps: TCP dial, handshake, associate, UDP dial. The UDP
    // row names the broadcast address as relay, which a socket without the broadcast option cannot
    // connect to. The system's wording for that varies, so errors are compared by prefix.
    const Case cases[] = {
        {"tcp dial", {}, true, "proxy tcp dial error: dial tcp: connect: connection refused"},
        {"handshake", {fake::read(3), fake::write({5, 0xFF})}, false, "proxy handshake error: no acceptable auth methods"},
        {"associate", {fake::read(3), fake::write({5, 0}), fake::read(10), fake::write({5, 1, 0, 1})}, false,
         "proxy udp associate error: udp associate failed, REP=1"},
        {"udp dial",
         {fake::read(3), fake::write({5, 0}), fake::read(10),
          fake::write({5, 0, 0, 1, 255, 255, 255, 255, 0x1F, 0x90}), fake::hold()},
         false, "proxy udp dial error: dial udp: "},
        {"silent", {fake::read(3), fake::write({5, 0}), fake::read(10), fake::hold()}, false,
         "proxy udp associate error: context deadline exceeded"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeSocks5 f(c.script);
        auto pool = proxyPoolFromText(c.refused ? refusedLine() : f.line());
        asio::io_context io;
        // The 500 ms bound what the silent row waits, and one attempt keeps the step's own error
        // visible.
        auto r = test::runUntilDone(io, udpAssociateViaProxy(Context::withTimeout(500ms), cfgWith(1), *pool));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().text().rfind(c.err, 0), 0u) << r.error().text();
        EXPECT_TRUE(pool->blacklistedUntil(0));
        // Whatever was opened has been closed: the fake sees its peer go.
        if (!c.refused) {
            EXPECT_TRUE(f.waitConnectionsDone());
        }
    }
}

}  // namespace
}  // namespace strovik
