// Host and port texts: joining, splitting, strict IP literal reading and the
// canonical textual form of an address.
#pragma once

#include <boost/asio/ip/address.hpp>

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
std::optional<boost::asio::ip::address> parseIP(std::string_view s);

// Dotted decimal for IPv4 and IPv4-mapped IPv6, RFC 5952 text otherwise.
std::string ipText(const boost::asio::ip::address& a);

}  // namespace strovik
