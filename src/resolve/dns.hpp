// The service's own DNS client: SRV, A and CNAME lookups against the one
// configured server over UDP or TCP.
#pragma once

#include "platform/context.hpp"
#include "platform/result.hpp"
#include "service/config.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace strovik {

struct SRVRecord {
    std::string Target;  // as in the answer, with its trailing dot
    std::uint16_t Port = 0;
    std::uint16_t Priority = 0;
    std::uint16_t Weight = 0;
};

// How many CNAME records one A lookup follows. A chain that is still going
// after that many hops (a loop, say) ends the lookup with
// "too many CNAME hops for <name>".
inline constexpr int kMaxCNAMEHops = 8;

// Lookups against one DNS server, shared by all requests. Every lookup sends
// its own queries; nothing is cached.
class DNSResolver {
public:
    virtual ~DNSResolver() = default;
    virtual boost::asio::awaitable<Result<std::vector<SRVRecord>>> LookupSRV(const Context& ctx,
                                                                             std::string_view service,
                                                                             std::string_view proto,
                                                                             std::string_view name) = 0;
    // Follows CNAME records; an empty answer is an error.
    virtual boost::asio::awaitable<Result<std::vector<boost::asio::ip::address>>> LookupA(const Context& ctx,
                                                                                         std::string_view host) = 0;
    // The target of the first CNAME record, fully qualified; an empty text
    // when the answer holds none (a found target always ends with ".").
    virtual boost::asio::awaitable<Result<std::string>> LookupCNAME(const Context& ctx, std::string_view host) = 0;
};

// Where a resolver sends its queries.
struct DNSResolverSettings {
    std::string server;  // host ":" port, an IPv6 host in brackets
    DNSMode mode;        // "udp" or "tcp"
};

// The server and transport that a resolver made from cfg uses: defaults for
// empty fields, any mode other than "tcp" or "udp" read as "udp".
DNSResolverSettings dnsResolverSettings(const Config& cfg);

std::unique_ptr<DNSResolver> NewDNSResolver(const Config& cfg);
std::unique_ptr<DNSResolver> NewDNSResolver(DNSResolverSettings settings);

}  // namespace strovik
