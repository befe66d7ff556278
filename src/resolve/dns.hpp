// The service's own DNS client: SRV, A and CNAME lookups against the one
// configured server over UDP or TCP.
#pragma once

#include "platform/context.hpp"
#include "platform/result.hpp"
#include "resolve/dns_transport.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace strovik {

struct SrvRecord {
    std::string target;  // as in the answer, with its trailing dot
    std::uint16_t port = 0;
    std::uint16_t priority = 0;
    std::uint16_t weight = 0;
};

// How many CNAME records one A lookup follows. A chain that is still going
// after that many hops (a loop, say) ends the lookup with
// "too many CNAME hops for <name>".
inline constexpr int kMaxCnameHops = 8;

// Lookups against one DNS server, shared by all requests. Every lookup sends
// its own queries; nothing is cached.
class DnsResolver {
public:
    virtual ~DnsResolver() = default;
    virtual boost::asio::awaitable<Result<std::vector<SrvRecord>>> lookupSrv(const Context& ctx,
                                                                             std::string_view service,
                                                                             std::string_view proto,
                                                                             std::string_view name) = 0;
    // Follows CNAME records; an empty answer is an error.
    virtual boost::asio::awaitable<Result<std::vector<boost::asio::ip::address>>> lookupA(const Context& ctx,
                                                                                         std::string_view host) = 0;
    // The target of the first CNAME record, fully qualified; an empty text
    // when the answer holds none (a found target always ends with ".").
    virtual boost::asio::awaitable<Result<std::string>> lookupCname(const Context& ctx, std::string_view host) = 0;
};

// Where a resolver sends its queries.
struct DnsResolverSettings {
    std::string server;  // host ":" port, an IPv6 host in brackets
    DnsTransport transport = DnsTransport::udp;
};

std::unique_ptr<DnsResolver> makeDnsResolver(DnsResolverSettings settings);

}  // namespace strovik
