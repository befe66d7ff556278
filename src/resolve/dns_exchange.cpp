#include "resolve/dns_exchange.hpp"

#include "platform/net.hpp"
#include "platform/dial.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <array>

namespace strovik {

namespace asio = boost::asio;
using asio::ip::tcp;
using asio::ip::udp;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// The exchange's own bound, cut short by the request's deadline or its
// cancellation, whichever comes first.
Context boundWithin(const Context& ctx, Clock::duration d) {
    return Context{std::min(ctx.deadline, Clock::now() + d), ctx.cancel};
}

// A connected socket as its error texts name it.
struct Conn {
    std::string_view network;
    std::string ends;  // "local->remote"

    Error ioError(std::string_view op, const boost::system::error_code& ec) const {
        if (ec == asio::error::eof) return Error(ErrorCode::endOfStream, fmt::format("{} {} {}: EOF", op, network, ends));
        return Error(fmt::format("{} {} {}: {}: {}", op, network, ends, op, socketErrorText(ec)));
    }
    Error boundError(const Context& bound) const {
        if (bound.canceled())
            return Error(ErrorCode::canceled, fmt::format("read {} {}: operation was canceled", network, ends));
        return Error(ErrorCode::timedOut, fmt::format("read {} {}: i/o timeout", network, ends));
    }
};

asio::awaitable<Result<DnsReply>> roundTrip(udp::socket& sock, const Conn& conn,
                                            const std::vector<std::uint8_t>& query, std::uint16_t id,
                                            const DnsQuestion& asked) {
    auto [wec, written] = co_await sock.async_send(asio::buffer(query), kTuple);
    if (wec) co_return conn.ioError("write", wec);
    std::array<std::uint8_t, kDnsUdpReplySize> buf;
    for (;;) {
        auto [rec, got] = co_await sock.async_receive(asio::buffer(buf), kTuple);
        if (rec) co_return conn.ioError("read", rec);
        std::span<const std::uint8_t> msg(buf.data(), got);
        // A late answer to an earlier query on a reused port, a forgery or
        // noise: anyone can send to this port, so only a datagram that
        // answers our question ends the wait, and the bound ends it otherwise.
        if (!isReplyTo(msg, id, asked)) continue;
        co_return decodeDnsReplyTo(msg, id, asked);
    }
}

asio::awaitable<Result<DnsReply>> roundTrip(tcp::socket& sock, const Conn& conn,
                                            const std::vector<std::uint8_t>& query, std::uint16_t id,
                                            const DnsQuestion& asked) {
    const std::array<std::uint8_t, 2> prefix{static_cast<std::uint8_t>(query.size() >> 8),
                                             static_cast<std::uint8_t>(query.size())};
    const std::array<asio::const_buffer, 2> out{asio::buffer(prefix), asio::buffer(query)};
    auto [wec, written] = co_await asio::async_write(sock, out, kTuple);
    if (wec) co_return conn.ioError("write", wec);

    std::array<std::uint8_t, 2> lenBytes{};
    auto [lec, lenRead] = co_await asio::async_read(sock, asio::buffer(lenBytes), kTuple);
    if (lec) co_return conn.ioError("read", lec);
    std::vector<std::uint8_t> msg((std::size_t{lenBytes[0]} << 8) | lenBytes[1]);
    if (!msg.empty()) {
        auto [rec, got] = co_await asio::async_read(sock, asio::buffer(msg), kTuple);
        if (rec) co_return conn.ioError("read", rec);
    }
    // Only the server writes on this connection, so a reply to another
    // question is a broken server, not a forgery racing the real answer:
    // waiting on would only end at the bound.
    co_return decodeDnsReplyTo(msg, id, asked);
}

asio::awaitable<Result<void>> dial(tcp::socket& sock, const HostPort& hp, const Context& bound) {
    return dialTcp(sock, hp.host, hp.port, bound);
}
asio::awaitable<Result<void>> dial(udp::socket& sock, const HostPort& hp, const Context& bound) {
    return dialUdp(sock, hp.host, hp.port, bound);
}

// The round trip within its bound: when the bound passes (or the run is
// canceled) the socket is closed, which ends the operation in flight and
// any that would follow, and the bound's error is returned.
template <class Socket>
asio::awaitable<Result<DnsReply>> roundTripWithin(const Context& bound, Socket& sock, const Conn& conn,
                                                  asio::awaitable<Result<DnsReply>> trip) {
    if (bound.done()) co_return conn.boundError(bound);
    CloseOnTrip<Socket> closer(sock);
    Watchdog guard(closer, bound.deadline, bound.cancel.get());
    auto r = co_await std::move(trip);
    if (guard.tripped()) co_return conn.boundError(bound);
    co_return r;
}

Error addressError(std::string_view network, std::string_view server) {
    std::string_view why = server.find(':') == std::string_view::npos ? "missing port in address" : "invalid address";
    return Error(fmt::format("dial {} {}: address {}: {}", network, server, server, why));
}

// The exchange over one kind of socket; only the framing of the round trip
// differs between them.
template <class Socket>
asio::awaitable<Result<DnsReply>> exchangeOver(const Context& ctx, std::string_view network, const HostPort& hp,
                                               const DnsExchangeRequest& req, const DnsQuestion& asked) {
    const Context connectBound = boundWithin(ctx, kDnsExchangeTimeout);
    Socket sock(co_await asio::this_coro::executor);
    auto dialed = co_await dial(sock, hp, connectBound);
    if (!dialed) co_return dialed.error();
    const Conn conn{network, socketEnds(sock)};
    const Context ioBound = boundWithin(ctx, kDnsExchangeTimeout);
    co_return co_await roundTripWithin(ioBound, sock, conn, roundTrip(sock, conn, req.query, req.id, asked));
}

}  // namespace

asio::awaitable<Result<DnsReply>> exchangeDns(const Context& ctx, DnsExchangeRequest req) {
    std::string_view network = req.tcp ? "tcp" : "udp";
    auto hp = splitHostPort(req.server);
    if (!hp) co_return addressError(network, req.server);
    const auto asked = dnsQuestion(req.query);
    if (!asked) co_return Error("dns: query must carry exactly one question");
    if (req.tcp) co_return co_await exchangeOver<tcp::socket>(ctx, network, *hp, req, *asked);
    co_return co_await exchangeOver<udp::socket>(ctx, network, *hp, req, *asked);
}

}  // namespace strovik
