// The service's own DNS client: SRV, A and CNAME lookups against the one
// configured server over UDP or TCP.
#pragma once

#include "platform/context.hpp"
#include "platform/result.hpp"
#include "resolve/dns_transport.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>

#include <atomic>
#include <cstddef>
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

// How the exchanges with the DNS server went, counted as they end: plain
// atomics, read by whoever reports on the process.
class DnsStats {
public:
    enum class Outcome { success, failureCode, timeout, error };
    static constexpr std::size_t kOutcomes = 4;
    static constexpr std::size_t kTransports = 2;

    void count(DnsTransport t, Outcome o) noexcept { slot(t, o).fetch_add(1, std::memory_order_relaxed); }
    std::uint64_t exchanges(DnsTransport t, Outcome o) const noexcept {
        return slot(t, o).load(std::memory_order_relaxed);
    }

private:
    std::atomic<std::uint64_t>& slot(DnsTransport t, Outcome o) noexcept {
        return counts_[static_cast<std::size_t>(t)][static_cast<std::size_t>(o)];
    }
    const std::atomic<std::uint64_t>& slot(DnsTransport t, Outcome o) const noexcept {
        return counts_[static_cast<std::size_t>(t)][static_cast<std::size_t>(o)];
    }
    std::atomic<std::uint64_t> counts_[kTransports][kOutcomes] = {};
};

// "success" (an answer, rcode 0), "failure_code" (an answer with another
// rcode), "timeout" or "error".
constexpr std::string_view dnsOutcomeText(DnsStats::Outcome o) noexcept {
    switch (o) {
        case DnsStats::Outcome::success: return "success";
        case DnsStats::Outcome::failureCode: return "failure_code";
        case DnsStats::Outcome::timeout: return "timeout";
        case DnsStats::Outcome::error: break;
    }
    return "error";
}

// Lookups against one DNS server, shared by all requests. Every lookup sends
// its own queries; nothing is cached.
class DnsResolver {
public:
    virtual ~DnsResolver() = default;
    const DnsStats& stats() const noexcept { return stats_; }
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

protected:
    DnsStats stats_;
};

// Where a resolver sends its queries.
struct DnsResolverSettings {
    std::string server;  // host ":" port, an IPv6 host in brackets
    DnsTransport transport = DnsTransport::udp;
};

std::unique_ptr<DnsResolver> makeDnsResolver(DnsResolverSettings settings);

}  // namespace strovik
