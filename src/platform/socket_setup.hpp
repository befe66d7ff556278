// Opening and connecting the service's outgoing sockets with as few system
// calls as the kernel needs. Each one a status check makes counts: a check
// opens three sockets, and a system call costs about a microsecond here.
#pragma once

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

// Opens `sock` (closed) for `protocol` as a non-blocking, close-on-exec
// descriptor, and tells Asio so: the ioctl it would make before the first
// operation is not needed.
template <class Socket>
boost::system::error_code openNonBlocking(Socket& sock, const typename Socket::protocol_type& protocol) {
    namespace ops = boost::asio::detail::socket_ops;
    const int fd = ::socket(protocol.family(), protocol.type() | SOCK_NONBLOCK | SOCK_CLOEXEC, protocol.protocol());
    if (fd < 0) return {errno, boost::system::system_category()};
    boost::system::error_code ec;
    sock.assign(protocol, fd, ec);
    if (ec) {
        ::close(fd);
        return ec;
    }
    // Made here, the descriptor has no duplicate elsewhere: closing it
    // leaves the reactor by itself, as with a socket Asio opened.
    ops::state_type& state = detail::SocketState<Socket>::of(sock);
    state = static_cast<ops::state_type>((state & ~ops::possible_dup) | ops::internal_non_blocking);
    return {};
}

// Connects a stream socket opened by openNonBlocking, waiting for the
// connection with one readiness wait: unlike Asio's connect, which polls the
// socket once more before asking for the result, this asks at once. The
// wait ends early, as operation_aborted, when the socket is cancelled.
template <class Socket>
boost::asio::awaitable<boost::system::error_code> connectNonBlocking(Socket& sock,
                                                                     const typename Socket::endpoint_type& ep) {
    const int fd = sock.native_handle();
    if (::connect(fd, ep.data(), static_cast<socklen_t>(ep.size())) == 0) co_return boost::system::error_code();
    if (errno != EINPROGRESS) co_return boost::system::error_code(errno, boost::system::system_category());
    auto [ec] = co_await sock.async_wait(Socket::wait_write, boost::asio::as_tuple(boost::asio::use_awaitable));
    if (ec) co_return ec;
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
    co_return boost::system::error_code(err, boost::system::system_category());
}

}  // namespace strovik
