/*
 * Dials TCP and UDP through one template, `dialBounded`, which turns host and port into a list of
 * endpoints and connects to the first that accepts. Literal addresses skip the resolver; names go
 * through it under the caller's bound. The bound is one absolute deadline shared by the lookup and
 * the connects, so time spent on one address is gone for the next. When it ends, the socket is
 * closed and the bound's own error is returned in place of the step's error.
 */
#include "platform/dial.hpp"

#include "platform/descriptors.hpp"
#include "platform/net.hpp"
#include "platform/socket_setup.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <optional>
#include <vector>

namespace strovik {

namespace asio = boost::asio;
using asio::ip::tcp;
using asio::ip::udp;

namespace {

// Each end has its own error code, so a socket that has lost its peer still yields its local
// address. With neither end known the text is empty.
template <class Socket>
std::string endsText(const Socket& s) {
    boost::system::error_code ec1, ec2;
    auto local = s.local_endpoint(ec1);
    auto remote = s.remote_endpoint(ec2);
    std::string ends;
    if (!ec1) ends += endpointText(local);
    if (!ec2) {
        if (!ends.empty()) ends += "->";
        ends += endpointText(remote);
    }
    return ends;
}

template <class Protocol>
using Endpoints = std::vector<typename Protocol::endpoint>;

// The endpoints of an IP literal and port number, or a bad port's error;
// nothing when the host needs a lookup.
template <class Protocol>
std::optional<Result<Endpoints<Protocol>>> literalEndpoints(std::string_view network, const std::string& host,
                                                            const std::string& port) {
    // The pair of results has three outcomes: endpoints, an error, or nothing, which sends the
    // caller to the resolver.
    auto ip = parseIp(host);
    auto num = parseInt64(port);
    // The range is checked before the host is looked at, so port 70000 fails here even for a host
    // name, without a lookup. A port that does not parse as a number is left to the resolver.
    if (num && (*num < 0 || *num > 65535)) {
        return Result<Endpoints<Protocol>>(Error(fmt::format("dial {}: address {}: invalid port", network, port)));
    }
    if (ip && num) {
        return Result<Endpoints<Protocol>>(
            Endpoints<Protocol>{typename Protocol::endpoint(*ip, static_cast<unsigned short>(*num))});
    }
    return std::nullopt;
}

template <class Protocol>
asio::awaitable<Result<Endpoints<Protocol>>> lookupEndpoints(std::string_view network, const std::string& host,
                                                             const std::string& port) {
    // The resolver lives in this coroutine's frame, so it lasts as long as the lookup it runs.
    typename Protocol::resolver resolver(co_await asio::this_coro::executor);
    auto [ec, results] = co_await resolver.async_resolve(host, port, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return Error(fmt::format("dial {}: lookup {}: {}", network, host, socketErrorText(ec)));
    Endpoints<Protocol> eps;
    for (const auto& r : results) eps.push_back(r.endpoint());
    // An empty answer becomes an error, so a successful result holds at least one endpoint and the
    // connect loop runs at least once.
    if (eps.empty()) co_return Error(fmt::format("dial {}: lookup {}: no such host", network, host));
    co_return eps;
}

// Tries each endpoint in turn until one connects, all within the bound: an
// IP literal needs no lookup, and each connect is bounded by one timer on
// the socket.
template <class Protocol>
asio::awaitable<Result<void>> dialBounded(typename Protocol::socket& sock, std::string_view network, std::string host,
                                          std::string port, const Context& bound) {
    const std::string addr = joinHostPort(host, port);
    // Used for cancellation as well as for the deadline; `dialBoundError` picks the wording. The
    // socket is closed first, so an abandoned dial leaves no half-made connection with the caller.
    auto timedOut = [&] {
        boost::system::error_code ignored;
        sock.close(ignored);
        return dialBoundError(network, addr, bound);
    };
    // Checked before the port is parsed, so an ended bound is reported ahead of a bad port.
    if (bound.done()) co_return timedOut();
    auto literal = literalEndpoints<Protocol>(network, host, port);
    Result<Endpoints<Protocol>> eps = Error("");
    if (literal) {
        eps = std::move(*literal);
    } else {
        // Two results are nested here: the outer one fails when the bound ended, the inner one
        // when the lookup itself failed, and that one is returned below with its own text.
        auto looked = co_await bounded(bound, lookupEndpoints<Protocol>(network, host, port));
        if (!looked) co_return timedOut();
        eps = std::move(*looked);
    }
    if (!eps) co_return eps.error();

    // Holds the latest failure only: if the first address refuses and the second is unreachable,
    // the caller sees the second error.
    Error last;
    for (const auto& ep : *eps) {
        boost::system::error_code ec;
        // The addresses of one name may mix IPv4 and IPv6, so the socket of the failed attempt is
        // dropped and a new one opened with this endpoint's protocol.
        if (sock.is_open()) sock.close(ec);
        ec = openNonBlocking(sock, ep.protocol());
        if (ec) {
            last = dialStepError(network, endpointText(ep), "socket", ec);
            // Another address would fail the same way: the lack is ours.
            if (isOutOfDescriptors(ec)) co_return outOfDescriptorsError(std::move(last));
            continue;
        }
        // As with the lookup, a failed outer result ends the whole dial, while an error code
        // inside it concerns this address only and lets the loop go on.
        auto r = co_await connectWithin(bound, sock, ep);
        if (!r) co_return timedOut();
        const boost::system::error_code cec = *r;
        if (!cec) co_return Result<void>();
        last = dialStepError(network, endpointText(ep), "connect", cec);
    }
    boost::system::error_code ignored;
    sock.close(ignored);
    co_return last;
}

}  // namespace

std::string socketEnds(const tcp::socket& s) { return endsText(s); }

std::string socketEnds(const udp::socket& s) { return endsText(s); }

Error dialStepError(std::string_view network, std::string_view addr, std::string_view step,
                    const boost::system::error_code& ec) {
    // Refusal is the one system error with a code of its own here, so callers can tell it from
    // other failures without reading the text.
    return Error(ec == boost::asio::error::connection_refused ? ErrorCode::refused : ErrorCode::other,
                 fmt::format("dial {} {}: {}: {}", network, addr, step, socketErrorText(ec)));
}

Error dialBoundError(std::string_view network, std::string_view addr, const Context& bound) {
    // Cancellation is tested first, so it wins when the deadline has passed too. Anything else
    // reads as a timeout, so call this only once the bound has ended.
    if (bound.canceled()) return Error(ErrorCode::canceled, fmt::format("dial {} {}: operation was canceled", network, addr));
    return Error(ErrorCode::timedOut, fmt::format("dial {} {}: i/o timeout", network, addr));
}

// Plain functions, not coroutines: the dial's own frame is the only one.
asio::awaitable<Result<void>> dialTcp(tcp::socket& sock, std::string host, std::string port, const Context& bound) {
    // The strings move into the coroutine's frame, but `sock` and `bound` stay references: both
    // must live until the awaited dial finishes.
    return dialBounded<tcp>(sock, "tcp", std::move(host), std::move(port), bound);
}

// Connecting a UDP socket only fixes its peer and sends no datagram, so success does not show that
// anyone is listening.
asio::awaitable<Result<void>> dialUdp(udp::socket& sock, std::string host, std::string port, const Context& bound) {
    return dialBounded<udp>(sock, "udp", std::move(host), std::move(port), bound);
}

}  // namespace strovik
