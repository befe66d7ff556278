// The proxy routing against a real SOCKS5 server (Debian's dante) on loopback.
#include "../support/dante_fixture.hpp"
#include "../support/fake_socks5.hpp"
#include "../support/proxy_lists.hpp"
#include "proxy/proxied.hpp"
#include "proxy/proxy_list.hpp"
#include "proxy/socks5.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <gtest/gtest.h>

#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

namespace strovik {
namespace {

namespace asio = boost::asio;
using test::proxyPoolFromText;
using namespace std::chrono_literals;
using test::DanteProxy;

ProxySettings proxyConfig() { return ProxySettings{1, std::chrono::minutes(10)}; }

// The parameter goes straight to DanteProxy::start: false gives a proxy without authentication,
// true one that wants a user name and password. Each test body therefore runs once per mode.
class DanteTest : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override {
        if (auto why = DanteProxy::missingReason()) GTEST_SKIP() << *why;
        std::string err;
        dante_ = DanteProxy::start(GetParam(), err);
        // A fatal failure or a skip in SetUp keeps the test body from running, which is why the
        // tests use dante_ without a null check.
        ASSERT_TRUE(dante_) << err;
    }
    std::unique_ptr<DanteProxy> dante_;
};

TEST_P(DanteTest, ConnectReachesATCPServer) {
    test::TcpEcho echo;
    // Line 3 of the file: the label counts the comment and the blank line.
    auto pool = proxyPoolFromText("# dante\n\n" + dante_->line() + "\n");
    // Declared before r, so the connection held in r is destroyed first; an asio socket must not
    // outlive its io_context.
    asio::io_context io;
    auto r = test::runUntilDone(io, dialViaProxy(Context::withTimeout(10s), proxyConfig(), *pool,
                                                 "127.0.0.1:" + std::to_string(echo.port())));
    ASSERT_TRUE(r) << r.error().text() << "\n" << dante_->log();
    EXPECT_EQ(r->label, "3");
    const std::string msg = "status request through dante";
    asio::write(r->conn, asio::buffer(msg));
    std::string back(msg.size(), '\0');
    // Blocks until back is full, 28 bytes here, so an echo that arrives in pieces is still
    // compared whole.
    asio::read(r->conn, asio::buffer(back));
    EXPECT_EQ(back, msg);
}

TEST_P(DanteTest, UDPAssociateRelaysADatagram) {
    test::UdpEcho echo;
    auto pool = proxyPoolFromText(dante_->line() + "\n");
    asio::io_context io;
    auto r = test::runUntilDone(io, udpAssociateViaProxy(Context::withTimeout(10s), proxyConfig(), *pool));
    ASSERT_TRUE(r) << r.error().text() << "\n" << dante_->log();
    EXPECT_EQ(r->label, "1");

    const Bytes payload = {0x01, 'u', 'n', 'c', 'o', 'n', 'n', 'e', 'c', 't', 'e', 'd'};
    // The destination travels in front of the payload, since the proxy learns from each datagram
    // where to send it. SOCKS5 takes 10 bytes for an IPv4 header, so these 12 bytes go out as 22.
    auto dgram = buildSocks5UdpDatagram(asio::ip::make_address("127.0.0.1"), echo.port(), payload);
    ASSERT_TRUE(dgram);
    // A datagram may be lost even on loopback; a few tries, each with a bounded wait.
    r->udpConn.non_blocking(true);
    std::vector<std::uint8_t> buf(2048);
    std::size_t n = 0;
    // Each attempt polls up to 50 times with 10 ms sleeps, about half a second, so ten unanswered
    // sends give up after roughly five seconds.
    for (int attempt = 0; attempt < 10 && n == 0; ++attempt) {
        r->udpConn.send(asio::buffer(*dgram));
        for (int i = 0; i < 50 && n == 0; ++i) {
            boost::system::error_code ec;
            // Passing ec keeps an empty socket, the usual case while waiting, from throwing; n
            // goes back to 0 on an error so that both loops carry on.
            n = r->udpConn.receive(asio::buffer(buf), 0, ec);
            if (ec) {
                n = 0;
                std::this_thread::sleep_for(10ms);
            }
        }
    }
    ASSERT_GT(n, 0u) << dante_->log();
    auto back = parseSocks5UdpDatagram(std::span<const std::uint8_t>(buf.data(), n));
    ASSERT_TRUE(back) << back.error().text();
    EXPECT_EQ(Bytes(back->begin(), back->end()), payload);
    r->close();
}

// The port-80 probe of a host without a web server: the destination
// refuses, the proxy says so, and the proxy stays in use for the next request.
TEST_P(DanteTest, DestinationThatRefusesLeavesTheProxyInUse) {
    auto pool = proxyPoolFromText(dante_->line() + "\n");
    asio::io_context io;
    ProxySettings cfg = proxyConfig();
    cfg.maxAttempts = 3;
    const std::string refused = "127.0.0.1:" + std::to_string(test::refusedLoopbackPort());
    for (int i = 0; i < 3; ++i) {
        auto r = test::runUntilDone(io, dialViaProxy(Context::withTimeout(10s), cfg, *pool, refused));
        ASSERT_FALSE(r);
        // REP=5 is the SOCKS5 code for a refused connection. It comes after a completed handshake,
        // so it speaks of the destination and not of the proxy.
        EXPECT_EQ(r.error().text(), "proxy connect error: socks connect failed, REP=5") << dante_->log();
    }
    // Index 0 is the pool's single entry. All three refusals used this pool, so a penalty that
    // builds up over requests would show here too.
    EXPECT_FALSE(pool->blacklistedUntil(0));
}

// The generator supplies the last part of the name, as in
// Dante/DanteTest.ConnectReachesATCPServer/NoAuth for false.
INSTANTIATE_TEST_SUITE_P(Dante, DanteTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "UserPass" : "NoAuth"; });

TEST(DanteAuth, WrongPasswordIsRefusedAndBlacklisted) {
    if (auto why = DanteProxy::missingReason()) GTEST_SKIP() << *why;
    std::string err;
    auto dante = DanteProxy::start(true, err);
    ASSERT_TRUE(dante) << err;
    auto pool = proxyPoolFromText(std::string(DanteProxy::kUser) + ":wrong-password@127.0.0.1:" +
                             std::to_string(dante->port()) + "\n");
    asio::io_context io;
    // Authentication fails before a connect request is sent, so nothing needs to listen on port 9.
    auto r = test::runUntilDone(
        io, dialViaProxy(Context::withTimeout(10s), proxyConfig(), *pool, "127.0.0.1:9"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "proxy handshake error: socks5 user/pass auth failed");
    EXPECT_TRUE(pool->blacklistedUntil(0));

    // Without credentials the same proxy says it needs them.
    auto anon = proxyPoolFromText("127.0.0.1:" + std::to_string(dante->port()) + "\n");
    // This dial has a pool of its own, because the entry in the first one is blacklisted by now.
    auto a = test::runUntilDone(
        io, dialViaProxy(Context::withTimeout(10s), proxyConfig(), *anon, "127.0.0.1:9"));
    ASSERT_FALSE(a);
    EXPECT_EQ(a.error().text(), "proxy handshake error: no acceptable auth methods");
}

}  // namespace
}  // namespace strovik
