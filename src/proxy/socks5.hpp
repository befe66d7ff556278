// The client side of SOCKS5 with user name/password authentication: pure
// encoders and decoders of every message, and the exchanges that run them
// over an open connection to a proxy.
#pragma once

#include "platform/result.hpp"
#include "proxy/proxy_list.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace strovik {

using Bytes = std::vector<std::uint8_t>;

// ---- Pure encoders and decoders -------------------------------------------

// 05 01 00, or 05 02 00 02 when the entry has a user name.
Bytes buildSocks5Greeting(const ProxyEntry& p);

// Refuses texts longer than the one-byte length fields can carry.
Result<Bytes> buildSocks5UserPassRequest(std::string_view user, std::string_view pass);

// destAddr is host ":" port (an IPv6 host in brackets). Refuses host names
// over 255 bytes and ports outside 0..65535 before anything is sent.
Result<Bytes> buildSocks5ConnectRequest(std::string_view destAddr);

// The service never announces where its datagrams will come from.
inline constexpr std::array<std::uint8_t, 10> kSocks5UdpAssociateRequest = {0x05, 0x03, 0x00, 0x01, 0x00,
                                                                            0x00, 0x00, 0x00, 0x00, 0x00};

// Who a failed CONNECT speaks against. REP 3 to 6 (network or host
// unreachable, connection refused, TTL expired) report the destination's
// answer, which the proxy relayed faithfully; every other failure (an
// unreachable, slow or misbehaving proxy, REP 1, 2, 7, 8 and beyond) is the
// proxy's own.
enum class Socks5Blame { proxy, destination };
constexpr Socks5Blame socks5BlameOfRep(std::uint8_t rep) noexcept {
    return rep >= 0x03 && rep <= 0x06 ? Socks5Blame::destination : Socks5Blame::proxy;
}

// Method selection reply: true when the user name/password exchange must follow.
Result<bool> parseSocks5MethodReply(std::uint8_t ver, std::uint8_t method, const ProxyEntry& p);

// Only STATUS counts; VER is not examined.
Result<void> parseSocks5UserPassReply(std::uint8_t ver, std::uint8_t status);

enum class Socks5Command { connect, udpAssociate };

// The 4-byte head of a CONNECT or UDP ASSOCIATE reply; answers ATYP.
Result<std::uint8_t> parseSocks5ReplyHead(std::span<const std::uint8_t, 4> head, Socks5Command cmd);

// How many bytes the next read of a CONNECT or UDP ASSOCIATE reply takes,
// given the bytes read so far: 0 once the reply is whole, the head's error as
// soon as the head refuses the reply. The reads end where the fields end (the
// head, a name's length, then the bound address and port in one read after
// CONNECT, or the address and the port apart after UDP ASSOCIATE), so a
// stream that stops early fails with "EOF" or "unexpected EOF" at a fixed
// place, and nothing past the reply is ever asked for.
Result<std::size_t> socks5ReplyNextRead(std::span<const std::uint8_t> got, Socks5Command cmd);

// A whole CONNECT or UDP ASSOCIATE reply decoded from one buffer, taken in
// the reads socks5ReplyNextRead asks for. A buffer that ends early gives
// "EOF" or "unexpected EOF", like the stream would.
struct Socks5Reply {
    std::uint8_t atyp = 0;
    std::optional<boost::asio::ip::address> ip;  // ATYP 1 or 4
    std::string host;                            // ATYP 3
    std::uint16_t port = 0;
    std::size_t size = 0;  // bytes the reply took
};
Result<Socks5Reply> parseSocks5Reply(std::span<const std::uint8_t> buf, Socks5Command cmd);

// The UDP request header in front of a payload. ip is 4 or 16 raw bytes (an
// IPv4-mapped address is sent as IPv4); port must be within 0..65535.
Result<Bytes> buildSocks5UdpDatagram(std::span<const std::uint8_t> ip, std::int64_t port,
                                     std::span<const std::uint8_t> payload);
Result<Bytes> buildSocks5UdpDatagram(const boost::asio::ip::address& ip, std::int64_t port,
                                     std::span<const std::uint8_t> payload);

// The payload of one datagram from the relay: a view into buf, not a copy.
Result<std::span<const std::uint8_t>> parseSocks5UdpDatagram(std::span<const std::uint8_t> buf);

// ---- Exchanges over an open connection ------------------------------------
// None of them closes the connection or bounds its own time: the caller
// races them against its deadline and closes the connection on any error.

// Fills buf completely; "EOF" when the stream ends before the first byte,
// "unexpected EOF" when it ends part-way.
boost::asio::awaitable<Result<std::size_t>> readExactly(boost::asio::ip::tcp::socket& conn,
                                                        std::span<std::uint8_t> buf);

boost::asio::awaitable<Result<void>> socks5Handshake(boost::asio::ip::tcp::socket& conn, const ProxyEntry& p);
boost::asio::awaitable<Result<void>> socks5UserPassAuth(boost::asio::ip::tcp::socket& conn, std::string_view user,
                                                        std::string_view pass);
// On failure `blame`, when given, tells whether the destination refused.
boost::asio::awaitable<Result<void>> socks5Connect(boost::asio::ip::tcp::socket& conn, std::string_view destAddr,
                                                  Socks5Blame* blame = nullptr);
// The relay address as the proxy gives it (a host name is resolved), except
// that an unspecified address (0.0.0.0 or ::) means the proxy's own address,
// as RFC 1928 servers commonly answer: the peer of `conn` with the replied port.
boost::asio::awaitable<Result<boost::asio::ip::udp::endpoint>> socks5UdpAssociate(boost::asio::ip::tcp::socket& conn);

// The system resolver without holding an I/O thread; when the awaiting
// operation is cancelled it returns at once and the lookup finishes unseen.
boost::asio::awaitable<Result<std::vector<boost::asio::ip::address>>> lookupHostAddrs(std::string host);

// "<op>: " and the socket error's text (socketErrorText), except that a
// cancelled or timed-out operation reads "i/o timeout": the exchanges are
// cancelled only by their caller's deadline.
std::string netErrorText(std::string_view op, const boost::system::error_code& ec);

}  // namespace strovik
