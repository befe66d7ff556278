// A real DNS server (dnsmasq) for integration tests: it answers from a small
// test zone on a loopback address and a free port, over UDP and TCP, and is
// stopped by its own process id.
//
//   auto dns = DnsServerFixture::start({
//       ZoneRecord::A("mc.example.test", "127.0.3.10"),
//       ZoneRecord::CNAME("alias.example.test", "mc.example.test"),
//       ZoneRecord::SRV("_minecraft._tcp.example.test", "mc.example.test", 25565),
//   });
//   ASSERT_TRUE(dns) << dns.error().text();
//   cfg.dnsServer = (*dns)->address(); cfg.dnsPort = std::to_string((*dns)->port());
#pragma once

#include "platform/result.hpp"

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace strovik::test {

struct ZoneRecord {
    enum class Kind { A, CNAME, SRV };
    Kind kind = Kind::A;
    std::string name;
    std::string value;  // A: IPv4 address; CNAME and SRV: target name
    std::uint16_t port = 0;
    std::uint16_t priority = 0;
    std::uint16_t weight = 0;

    static ZoneRecord A(std::string name, std::string ipv4);
    // The target must itself be in the zone (an A record or another alias).
    static ZoneRecord CNAME(std::string name, std::string target);
    static ZoneRecord SRV(std::string name, std::string target, std::uint16_t port, std::uint16_t priority = 0,
                          std::uint16_t weight = 0);
};

struct DnsFixtureOptions {
    std::string address = "127.0.3.53";
    // Names under these domains that have no record at all are answered
    // with NXDOMAIN (rcode 3); a name with records of other types only gets
    // an empty NOERROR answer.
    std::vector<std::string> zones = {"test"};
};

class DnsServerFixture {
public:
    // Starts the server and returns once it answers queries.
    static Result<std::unique_ptr<DnsServerFixture>> start(std::vector<ZoneRecord> records,
                                                           DnsFixtureOptions opts = {});
    // Stops the server (SIGTERM, then SIGKILL after a grace period) and reaps it.
    ~DnsServerFixture();
    DnsServerFixture(const DnsServerFixture&) = delete;
    DnsServerFixture& operator=(const DnsServerFixture&) = delete;

    const std::string& address() const { return address_; }
    std::uint16_t port() const { return port_; }
    std::string server() const;  // address ":" port
    pid_t pid() const { return pid_; }
    std::string log() const;  // the server's own output, for failure messages

private:
    DnsServerFixture() = default;
    std::string address_;
    std::uint16_t port_ = 0;
    pid_t pid_ = -1;
    std::string dir_;
};

}  // namespace strovik::test
