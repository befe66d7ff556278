// Socket operations of the game clients under one absolute deadline per
// socket (never later than the run's own, and ended by its cancellation),
// with failures worded like Go's net package ("read tcp
// 127.0.0.1:51234->127.0.0.1:25565: i/o timeout"), since those texts are what
// the answers show. Internal to the game clients.
#pragma once

#include "platform/context.hpp"
#include "platform/net.hpp"
#include "platform/result.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>

namespace strovik::gameio {

// "dial tcp: address 70000: invalid port" when a port cannot be used at all.
Error invalidPortError(std::string_view network, std::int64_t port);

// Opens `sock` and connects it to `ep`; on failure the dial error as Go words
// it ("dial udp 127.0.0.1:19132: connect: ..."), out of descriptors marked so.
std::optional<Error> connectUdp(boost::asio::ip::udp::socket& sock, const boost::asio::ip::udp::endpoint& ep);

// A connected socket whose reads and writes all end at one deadline. One
// timer cancels the socket when the deadline passes: no thread waits and no
// second coroutine races the operation. The ends are formatted only when an
// error is worded.
template <class Socket>
class DeadlineSocket {
public:
    using Endpoint = typename Socket::endpoint_type;

    // The socket's own deadline is `deadline`, cut short by the run's: the
    // socket gives up at the earlier of the two, and at once when the run is
    // canceled. `ctx` must outlive the socket. `remote` is the peer when the
    // caller knows it (it dialed it), which spares a system call. A UDP
    // socket's own address is asked only when an error is worded; a TCP
    // socket's is taken now, since a reset connection gives up its port.
    DeadlineSocket(Socket& s, std::string_view network, Clock::time_point deadline, const Context& ctx,
                   std::optional<Endpoint> remote = std::nullopt)
        : sock_(s),
          network_(network),
          bound_(std::min(deadline, ctx.deadline)),
          cancel_(ctx.cancel.get()),
          watch_(s, bound_, cancel_) {
        boost::system::error_code ec;
        if (remote) {
            remote_ = *remote;
            hasRemote_ = true;
        } else {
            remote_ = s.remote_endpoint(ec);
            hasRemote_ = !ec;
        }
        if (!remote || !kLocalStaysBound) takeLocal();
    }

    // Whether an operation may start now: one that would start past the
    // deadline is refused, since the timer may not have fired yet.
    bool canStart() const noexcept { return !watch_.tripped() && Clock::now() < bound_; }
    // Whether the deadline or the run's cancellation cut short what was in
    // flight. The hot paths wait on the socket themselves, checking
    // cannotStart() before and waitFailed() after, which spares the
    // coroutine per wait that race() costs.
    bool gaveUp() const noexcept { return watch_.tripped(); }

    // The error of an operation that may not start now, if so.
    std::optional<Error> cannotStart(std::string_view op) {
        if (canStart()) return std::nullopt;
        return timeoutError(op);
    }
    // The error a wait before `op` ended with, if any: the deadline or the
    // run's cancellation, or the socket's own.
    std::optional<Error> waitFailed(std::string_view op, const boost::system::error_code& ec) {
        if (gaveUp()) return timeoutError(op);
        if (ec) return syscallError(op, ec);
        return std::nullopt;
    }

    // What the socket takes now, without waiting: the bytes sent, or the
    // error (would_block when its buffer is full). A connected socket's
    // datagram or a stream's first bytes almost always go at once, and
    // sending them here spares a trip through the scheduler.
    std::size_t sendNow(const void* data, std::size_t size, boost::system::error_code& ec) {
        const ssize_t n = ::send(sock_.native_handle(), data, size, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n >= 0) {
            ec = {};
            return static_cast<std::size_t>(n);
        }
        ec = boost::system::error_code(errno, boost::system::system_category());
        return 0;
    }

    // The operation's own result, or nothing when the deadline or the run's
    // cancellation came first (the operation is then cancelled, or never
    // started: one that would start past the deadline is refused, since the
    // timer may not have fired yet).
    template <class Op>
    boost::asio::awaitable<std::optional<typename Op::value_type>> race(Op op) {
        if (!canStart()) co_return std::nullopt;
        auto r = co_await std::move(op);
        if (gaveUp()) co_return std::nullopt;
        co_return r;
    }

    // Until the socket has something to read (or an error); nothing on the
    // deadline. Waiting before reading keeps a silent peer from costing a
    // read buffer.
    boost::asio::awaitable<std::optional<boost::system::error_code>> waitReadable() {
        auto r = co_await race(sock_.async_wait(Socket::wait_read, boost::asio::as_tuple(boost::asio::use_awaitable)));
        if (!r) co_return std::nullopt;
        co_return std::get<0>(*r);
    }

    // What the socket holds now, without waiting and without switching the
    // socket's mode: the bytes read (0 at the end of a stream), or the error
    // (would_block when nothing is there yet).
    std::size_t receiveNow(void* data, std::size_t size, boost::system::error_code& ec) {
        const ssize_t n = ::recv(sock_.native_handle(), data, size, MSG_DONTWAIT);
        if (n >= 0) {
            ec = {};
            return static_cast<std::size_t>(n);
        }
        ec = boost::system::error_code(errno, boost::system::system_category());
        return 0;
    }

    // "read tcp local->remote: detail"
    Error opError(std::string_view op, std::string_view detail, ErrorCode code = ErrorCode::other) {
        if (!localTaken_) takeLocal();
        std::string text;
        text.append(op).append(" ").append(network_);
        if (hasLocal_ || hasRemote_) text.append(" ");
        if (hasLocal_) text.append(endpointText(local_));
        if (hasLocal_ && hasRemote_) text.append("->");
        if (hasRemote_) text.append(endpointText(remote_));
        text.append(": ").append(detail);
        return Error(code, std::move(text));
    }
    // The failure of an operation that `race` gave up on: a time-out, or
    // the run's cancellation.
    Error timeoutError(std::string_view op) {
        if (cancel_ != nullptr && cancel_->raised()) return opError(op, "operation was canceled", ErrorCode::canceled);
        return opError(op, "i/o timeout", ErrorCode::timedOut);
    }
    // A failed system call, as "read tcp local->remote: read: connection reset by peer".
    Error syscallError(std::string_view op, const boost::system::error_code& ec) {
        // A datagram to a closed port comes back as a refusal on the next read.
        return opError(op, std::string(op) + ": " + socketErrorText(ec),
                       ec == boost::asio::error::connection_refused ? ErrorCode::refused : ErrorCode::other);
    }

    Socket& socket() noexcept { return sock_; }

private:
    static constexpr bool kLocalStaysBound = std::is_same_v<typename Socket::protocol_type, boost::asio::ip::udp>;

    void takeLocal() {
        boost::system::error_code ec;
        local_ = sock_.local_endpoint(ec);
        hasLocal_ = !ec;
        localTaken_ = true;
    }

    Socket& sock_;
    std::string_view network_;
    Clock::time_point bound_;
    CancelSignal* cancel_;
    Watchdog watch_;
    Endpoint local_, remote_;
    bool hasLocal_ = false, hasRemote_ = false, localTaken_ = false;
};

}  // namespace strovik::gameio
