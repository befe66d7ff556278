// Host and port texts: joining, splitting, strict IP literal reading, the
// canonical textual form of an address, and system error texts as the
// answers word them.
#pragma once

#include <boost/asio/ip/address.hpp>
#include <boost/system/error_code.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace strovik {

struct HostPort {
    std::string host;
    std::string port;
};

// host ":" port, with the host in brackets when it contains ":".
std::string joinHostPort(std::string_view host, std::string_view port);
std::string joinHostPort(std::string_view host, std::int64_t port);

// The usual host:port syntax: "[v6]:port" or "host:port" where host has no
// ":". The port part may be empty. Anything else fails.
std::optional<HostPort> splitHostPort(std::string_view s);

// An optional sign and decimal digits only, within the signed 64-bit range.
std::optional<std::int64_t> parseInt64(std::string_view s);

// Dotted-quad IPv4 (0..255, no leading zeros) or an IPv6 literal without a zone.
std::optional<boost::asio::ip::address> parseIp(std::string_view s);

// Dotted decimal for IPv4 and IPv4-mapped IPv6, RFC 5952 text otherwise.
std::string ipText(const boost::asio::ip::address& a);

// The IPv4 address inside an IPv4-mapped IPv6 address; any other as it is.
boost::asio::ip::address unmapV4(const boost::asio::ip::address& a);

// "ip:port" of a socket endpoint, IPv6 in brackets.
template <class Endpoint>
std::string endpointText(const Endpoint& ep) {
    return joinHostPort(ipText(ep.address()), static_cast<std::int64_t>(ep.port()));
}

// A socket error in Go's words: the system's text in lower case, "EOF" for
// the end of a stream, "operation was canceled" for a cancelled operation.
std::string socketErrorText(const boost::system::error_code& ec);

// The system's text for an errno value, in lower case as such texts read.
std::string errnoText(int e);

}  // namespace strovik
