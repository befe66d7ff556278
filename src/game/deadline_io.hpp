// Socket operations of the game clients under one absolute deadline per
// socket, with failures worded like Go's net package ("read tcp
// 127.0.0.1:51234->127.0.0.1:25565: i/o timeout"), since those texts are what
// the answers show. Internal to the game clients.
#pragma once

#include "platform/context.hpp"
#include "platform/net.hpp"
#include "platform/result.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

namespace strovik::gameio {

// The reason of a socket error in Go's words: lower case, "EOF" for the end
// of the stream.
std::string errnoText(const boost::system::error_code& ec);

template <class Endpoint>
std::string endpointText(const Endpoint& ep) {
    return joinHostPort(ipText(ep.address()), static_cast<std::int64_t>(ep.port()));
}

// "dial tcp: address 70000: invalid port" when a port cannot be used at all.
Error invalidPortError(std::string_view network, std::int64_t port);

// A connected socket whose reads and writes all end at one deadline. The
// timer is the only extra cost of a silent peer: no thread waits.
template <class Socket>
class DeadlineSocket {
public:
    using IoResult = std::tuple<boost::system::error_code, std::size_t>;

    DeadlineSocket(Socket& s, std::string_view network, Clock::time_point deadline)
        : sock_(s), network_(network), timer_(s.get_executor()) {
        timer_.expires_at(deadline);
        boost::system::error_code ec;
        auto local = s.local_endpoint(ec);
        if (!ec) ends_ = endpointText(local);
        auto remote = s.remote_endpoint(ec);
        if (!ec) ends_ += (ends_.empty() ? "" : "->") + endpointText(remote);
    }

    // The operation's own result, or nothing when the deadline came first
    // (the operation is then cancelled).
    boost::asio::awaitable<std::optional<IoResult>> race(boost::asio::awaitable<IoResult> op) {
        using namespace boost::asio::experimental::awaitable_operators;
        auto v = co_await (std::move(op) || timer_.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable)));
        if (v.index() == 0) co_return std::get<0>(std::move(v));
        co_return std::nullopt;
    }

    // "read tcp local->remote: detail"
    Error opError(std::string_view op, std::string_view detail) const {
        std::string text;
        text.append(op).append(" ").append(network_);
        if (!ends_.empty()) text.append(" ").append(ends_);
        text.append(": ").append(detail);
        return Error(std::move(text));
    }
    Error timeoutError(std::string_view op) const { return opError(op, "i/o timeout"); }
    // A failed system call, as "read tcp local->remote: read: connection reset by peer".
    Error syscallError(std::string_view op, const boost::system::error_code& ec) const {
        return opError(op, std::string(op) + ": " + errnoText(ec));
    }

    Socket& socket() noexcept { return sock_; }

private:
    Socket& sock_;
    std::string_view network_;
    boost::asio::steady_timer timer_;
    std::string ends_;
};

}  // namespace strovik::gameio
