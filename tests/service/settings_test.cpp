/*
 * Checks how dnsResolverSettings joins the configured DNS server and port into one host:port
 * string and passes the transport through, with a fresh Config for each row of a table.
 */
#include "service/settings.hpp"

#include <gtest/gtest.h>

#include <string>

namespace strovik {
namespace {

TEST(DnsResolverSettings, ServerAddressAndTransport) {
    struct Case {
        const char* server;
        const char* port;
        DnsTransport transport;
        const char* wantServer;
    } cases[] = {
        {"::1", "53", DnsTransport::udp, "[::1]:53"},
        {"127.0.0.1", "5353", DnsTransport::tcp, "127.0.0.1:5353"},
        {"dns.example", "53", DnsTransport::udp, "dns.example:53"},
        {"", "", DnsTransport::udp, "9.9.9.9:53"},
        {"2001:db8::1", "", DnsTransport::tcp, "[2001:db8::1]:53"},
        {"1.1.1.1", "x", DnsTransport::udp, "1.1.1.1:x"},  // the port is not checked here
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.server) + " " + c.port);
        Config cfg;
        cfg.dnsServer = c.server;
        cfg.dnsPort = c.port;
        cfg.dnsMode = c.transport;
        auto s = dnsResolverSettings(cfg);
        EXPECT_EQ(s.server, c.wantServer);
        EXPECT_EQ(s.transport, c.transport);
    }
}

}  // namespace
}  // namespace strovik
