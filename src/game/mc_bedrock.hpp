// The Bedrock Edition status client: one unconnected ping over UDP and the
// pong's server id string turned into a QueryResult.
#pragma once

#include "platform/context.hpp"
#include "game/query_settings.hpp"
#include "records/query_result.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

namespace strovik {

class ProxyPool;

// The query's record is made in `out` when the query ends (a query that
// waits holds none), and `out` must stay alive (and untouched) until the
// awaitable completes; the status run uses this form. A failed query's
// record names the target tried and leaves the error, unmasked, in
// out->err. Every wait ends at the earlier of the
// socket's own two seconds and ctx's deadline, and when ctx is canceled. A
// target in settings.targetDeny fails with kTargetNotAllowed before anything is
// sent (and before a proxy is picked).
boost::asio::awaitable<void> queryBedrockStatusInto(std::unique_ptr<QueryOutcome>& out, const Context& ctx,
                                                    const QuerySettings& settings,
                                                    ProxyPool* proxies, std::string_view host,
                                                    std::optional<boost::asio::ip::address> ip, std::int64_t port);

boost::asio::awaitable<QueryOutcome> queryBedrockStatus(const Context& ctx, const QuerySettings& settings,
                                                        ProxyPool* proxies,
                                                        std::string_view host,
                                                        std::optional<boost::asio::ip::address> ip,
                                                        std::int64_t port);

inline constexpr std::size_t kBedrockPingSize = 33;
inline constexpr std::size_t kBedrockBufferSize = 2048;
inline constexpr std::array<std::uint8_t, 16> kRakNetMagic = {0x00, 0xFF, 0xFF, 0x00, 0xFE, 0xFE, 0xFE, 0xFE,
                                                              0xFD, 0xFD, 0xFD, 0xFD, 0x12, 0x34, 0x56, 0x78};

// Unconnected ping: id 0x01, the time in nanoseconds since the Unix epoch,
// the offline-message magic, the client GUID.
std::array<std::uint8_t, kBedrockPingSize> buildBedrockPing(std::int64_t unixNanos,
                                                            std::span<const std::uint8_t, 8> guid);

// Half the round trip in milliseconds, at least 1 once the trip took 1 ms.
std::int64_t bedrockLatency(std::int64_t rttMs) noexcept;

// A pong turned into a record. On failure the record names the target (type,
// host, ip, port) and the error is in err.
QueryOutcome parseBedrockResponse(std::string_view host, std::string_view ip, std::int64_t port,
                                  std::string_view proxyUsed, std::int64_t latency,
                                  std::span<const std::uint8_t> payload);

// Optional sign and decimal digits, clamped to the signed 64-bit range;
// anything else is 0.
std::int64_t parseClampedInt(std::string_view s) noexcept;

}  // namespace strovik
