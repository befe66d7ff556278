// Opening, connecting and accepting sockets with as few system calls as the
// kernel needs. Each one a status check makes counts: a check opens three
// sockets, and a system call costs about a microsecond on a virtual machine.
// What Asio is told here lives in its private socket state (Boost 1.81's
// layout): a change there fails to compile rather than behaving otherwise.
#pragma once

#include "platform/context.hpp"
#include "platform/result.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/detail/socket_ops.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace strovik {

namespace detail {

// Asio keeps whether it has already made a socket non-blocking in the
// socket's private state, and switches the mode with an ioctl before the
// first wait or transfer when it has not. Formed through a derived class,
// the pointer to that protected member applies to any socket of the type.
template <class Socket>
struct SocketState : Socket {
    static boost::asio::detail::socket_ops::state_type& of(Socket& s) {
        return (s.*(&SocketState::impl_)).get_implementation().state_;
    }
};

}  // namespace detail

// Hands `fd`, a non-blocking descriptor this process just made, to `sock`
// (closed), and tells Asio it is non-blocking: the ioctl it would make
// before the first operation is not needed. Closes `fd` on failure.
template <class Socket>
boost::system::error_code adoptNonBlocking(Socket& sock, const typename Socket::protocol_type& protocol, int fd) {
    namespace ops = boost::asio::detail::socket_ops;
    boost::system::error_code ec;
    sock.assign(protocol, fd, ec);
    if (ec) {
        ::close(fd);
        return ec;
    }
    // Made here, the descriptor has no duplicate elsewhere: closing it
    // leaves the reactor by itself, as with a socket Asio opened, so Asio
    // need not remove it first.
    ops::state_type& state = detail::SocketState<Socket>::of(sock);
    state = static_cast<ops::state_type>((state & ~ops::possible_dup) | ops::internal_non_blocking);
    return {};
}

// Opens `sock` (closed) for `protocol` as a non-blocking, close-on-exec
// descriptor.
template <class Socket>
boost::system::error_code openNonBlocking(Socket& sock, const typename Socket::protocol_type& protocol) {
    const int fd = ::socket(protocol.family(), protocol.type() | SOCK_NONBLOCK | SOCK_CLOEXEC, protocol.protocol());
    if (fd < 0) return {errno, boost::system::system_category()};
    return adoptNonBlocking(sock, protocol, fd);
}

// Accepts one connection into `sock` (closed) as a non-blocking,
// close-on-exec socket, and the address it came from into `peer`: one
// system call where Asio's accept makes three (accept, the mode switch, and
// the caller's question for the peer). The acceptor must be non-blocking
// already. Connections that died in the queue are skipped, as Asio does.
template <class Acceptor, class Socket>
boost::asio::awaitable<boost::system::error_code> acceptNonBlocking(Acceptor& acceptor, Socket& sock,
                                                                    typename Socket::endpoint_type& peer) {
    for (;;) {
        socklen_t len = static_cast<socklen_t>(peer.capacity());
        const int fd = ::accept4(acceptor.native_handle(), peer.data(), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd >= 0) {
            peer.resize(len);
            co_return adoptNonBlocking(sock, peer.protocol(), fd);
        }
        if (errno == EINTR || errno == ECONNABORTED || errno == EPROTO) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) co_return boost::system::error_code(errno, boost::system::system_category());
        auto [ec] = co_await acceptor.async_wait(Acceptor::wait_read, boost::asio::as_tuple(boost::asio::use_awaitable));
        if (ec) co_return ec;
    }
}

// Connects a socket opened by openNonBlocking, bounded by `ctx`: the
// connect's result, or the context's error when it ended first (the wait is
// then cancelled). A stream's connection is awaited with one readiness wait
// and its result asked at once (Asio's connect polls the socket once more
// first); a datagram socket's connect ends at once, and a connect that ends
// at once arms no timer. One coroutine for the connect and its bound: each
// dial of a check pays for one frame, not two.
template <class Socket>
boost::asio::awaitable<Result<boost::system::error_code>> connectWithin(const Context& ctx, Socket& sock,
                                                                        const typename Socket::endpoint_type& ep) {
    if (ctx.done()) co_return ctx.err();
    const int fd = sock.native_handle();
    if (::connect(fd, ep.data(), static_cast<socklen_t>(ep.size())) == 0) co_return boost::system::error_code();
    if (errno != EINPROGRESS) co_return boost::system::error_code(errno, boost::system::system_category());
    const Watchdog guard(sock, ctx.deadline, ctx.cancel.get());
    auto [ec] = co_await sock.async_wait(Socket::wait_write, boost::asio::as_tuple(boost::asio::use_awaitable));
    if (guard.tripped()) co_return ctx.err();
    if (ec) co_return ec;
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
    co_return boost::system::error_code(err, boost::system::system_category());
}

}  // namespace strovik
