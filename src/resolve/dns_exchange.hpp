// One DNS exchange with one server over UDP or TCP: its own socket, a bound
// for connecting and another for sending and receiving.
#pragma once

#include "platform/context.hpp"
#include "platform/result.hpp"
#include "resolve/dns_message.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace strovik {

// Bounds connecting, and again sending and receiving, of every exchange.
inline constexpr std::chrono::milliseconds kDnsExchangeTimeout{1500};

struct DnsExchangeRequest {
    std::string server;  // host ":" port, an IPv6 host in brackets
    bool tcp = false;
    std::vector<std::uint8_t> query;
    std::uint16_t id = 0;
};

// Sends the query and returns the decoded reply. A reply must have the QR
// bit, the query's ID and the query's question (isReplyTo). Over UDP any
// other datagram is dropped and the wait goes on until the right one comes or
// time runs out; over TCP a reply that does not match is an error. The
// exchange also ends when ctx ends; the caller then reports the context's own
// error.
boost::asio::awaitable<Result<DnsReply>> exchangeDns(const Context& ctx, DnsExchangeRequest req);

}  // namespace strovik
