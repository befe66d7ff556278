// DNS messages as bytes: building a one-question query and reading the
// response code and the A, CNAME and SRV answers of a reply. Pure functions,
// no sockets.
#pragma once

#include "platform/result.hpp"
#include "resolve/dns.hpp"

#include <boost/asio/ip/address_v4.hpp>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace strovik {

inline constexpr std::uint16_t kDnsTypeA = 1;
inline constexpr std::uint16_t kDnsTypeCname = 5;
inline constexpr std::uint16_t kDnsTypeSrv = 33;
inline constexpr std::uint16_t kDnsClassIn = 1;

// Largest reply read over UDP; queries carry no EDNS0 record, so servers keep
// their UDP replies within it.
inline constexpr std::size_t kDnsUdpReplySize = 512;

// One answer record of a type the lookups use; Type says which field is set.
struct DnsAnswer {
    std::uint16_t type = 0;
    boost::asio::ip::address_v4 a;  // kDnsTypeA
    std::string target;             // kDnsTypeCname: fully qualified, in presentation form
    SrvRecord srv;                  // kDnsTypeSrv
};

struct DnsReply {
    std::uint16_t id = 0;
    int rcode = 0;
    bool truncated = false;  // decoded for tests and diagnostics; lookups ignore it
    std::vector<DnsAnswer> answers;  // answer section order; other types left out
};

// True when the name ends with a dot that is not escaped (an even number of
// backslashes, possibly none, before it).
bool isFullyQualified(std::string_view name);

// The name with one "." appended unless it is already fully qualified.
std::string qualifyName(std::string_view name);

// A fresh message ID from the system's cryptographically secure source.
std::uint16_t newMessageId();

// A standard query: the given ID, RD set, one question (name, type, class IN),
// no other records and no EDNS0. The name is in presentation form ("\." and
// "\DDD" escapes) and must be fully qualified.
Result<std::vector<std::uint8_t>> encodeDnsQuery(std::string_view name, std::uint16_t type, std::uint16_t id);

// The message ID of a reply, when it is long enough to carry one.
std::optional<std::uint16_t> dnsMessageId(std::span<const std::uint8_t> msg);

// The question of a message that carries exactly one.
struct DnsQuestion {
    std::vector<std::uint8_t> name;  // uncompressed wire form
    std::uint16_t type = 0;
    std::uint16_t qclass = 0;
};

// The one question of a message; nothing when the message holds another
// number of questions or cannot be read that far.
std::optional<DnsQuestion> dnsQuestion(std::span<const std::uint8_t> msg);

// Whether msg can be the answer to the query with this ID and question: the
// response (QR) bit is set, the ID is the same, and it echoes the question
// (the name compared without regard to ASCII case). Any other datagram is
// stale or forged.
bool isReplyTo(std::span<const std::uint8_t> msg, std::uint16_t id, const DnsQuestion& asked);

// Reads a reply. Answers that the message cuts off (a reply truncated at a
// size limit) end the answer section; the complete ones before them are kept.
// Authority and additional records are not read.
Result<DnsReply> decodeDnsReply(std::span<const std::uint8_t> msg);

// Reads the reply to the query with this ID and question: "dns: id mismatch"
// when it carries another ID, decodeDnsReply's error when it cannot be read,
// "dns: reply does not match the query" when isReplyTo refuses it. A message
// isReplyTo accepts decodes as decodeDnsReply decodes it.
Result<DnsReply> decodeDnsReplyTo(std::span<const std::uint8_t> msg, std::uint16_t id, const DnsQuestion& asked);

}  // namespace strovik
