// The tests' side of a TCP connection to a loopback listener: connecting
// (bounded), a whole request/answer exchange, and a check that a port
// accepts connections.
#pragma once

#include <netinet/in.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace strovik::test {

// The socket address of an IPv4 literal and a port; throws on anything else.
sockaddr_in v4SocketAddress(const std::string& address, std::uint16_t port);

// Connects to address:port (blocking, bounded), from `source` when given;
// the connected blocking descriptor, or -1 on failure.
int connectTo(const std::string& address, std::uint16_t port,
              std::chrono::milliseconds within = std::chrono::seconds(10), std::string_view source = {});

// Sends `bytes` to address:port and reads until the peer closes or `timeout`
// passes; empty when the connection could not be made.
std::string exchangeWith(const std::string& address, std::uint16_t port, const std::string& bytes,
                         std::chrono::milliseconds timeout);

// A port of 127.0.0.1 that was free a moment ago (bound, then released):
// nothing listens there, so connections to it are refused.
std::uint16_t freeLoopbackPort();

// Whether 127.0.0.1:port takes a connection now (which is closed again).
bool acceptsConnections(std::uint16_t port);

}  // namespace strovik::test
