/*
 * Small TCP client functions over plain sockets, each closing what it opens except connectTo,
 * which hands its descriptor to the caller. connectTo does the bounded connect that exchangeWith
 * and acceptsConnections build on, and v4SocketAddress prepares the addresses for it.
 * freeLoopbackPort stands apart and only asks the kernel for a port number.
 */
#include "loopback_client.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

namespace strovik::test {

using Millis = std::chrono::milliseconds;

sockaddr_in v4SocketAddress(const std::string& address, std::uint16_t port) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    // Takes numeric addresses only; inet_pton resolves no names, so "localhost" throws.
    if (::inet_pton(AF_INET, address.c_str(), &sa.sin_addr) != 1)
        throw std::runtime_error("not an IPv4 address: " + address);
    return sa;
}

int connectTo(const std::string& address, std::uint16_t port, Millis within, std::string_view source) {
    // Non-blocking at first, because a blocking connect could not be held to `within`.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return -1;
    if (!source.empty()) {
        // Port 0 fixes only the source address and leaves the port to the kernel.
        sockaddr_in from = v4SocketAddress(std::string(source), 0);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) {
            ::close(fd);
            return -1;
        }
    }
    sockaddr_in sa = v4SocketAddress(address, port);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        if (errno != EINPROGRESS) {
            ::close(fd);
            return -1;
        }
        // Becoming writable means the attempt has ended, not that it succeeded; SO_ERROR tells
        // which.
        pollfd p{fd, POLLOUT, 0};
        int err = 0;
        socklen_t len = sizeof err;
        if (::poll(&p, 1, static_cast<int>(within.count())) != 1 ||
            ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) {
            ::close(fd);
            return -1;
        }
    }
    // Back to blocking, which callers such as exchangeWith count on when they send without
    // handling EAGAIN.
    int flags = ::fcntl(fd, F_GETFL);
    ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    return fd;
}

std::string exchangeWith(const std::string& address, std::uint16_t port, const std::string& bytes, Millis timeout) {
    // Set before connecting, so time spent on the connection comes off the time left for reading.
    auto until = std::chrono::steady_clock::now() + timeout;
    int fd = connectTo(address, port, timeout);
    if (fd < 0) return {};
    std::size_t off = 0;
    while (off < bytes.size()) {
        ssize_t w = ::send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
        // A failed send does not end the exchange: the peer may have answered before it stopped
        // reading, and that answer is still collected.
        if (w <= 0) break;
        off += static_cast<std::size_t>(w);
    }
    std::string out;
    char buf[8192];
    for (;;) {
        auto left = std::chrono::duration_cast<Millis>(until - std::chrono::steady_clock::now()).count();
        // Leaves before a negative value could reach poll(), which would then wait without limit.
        // Whatever has arrived by now is returned.
        if (left <= 0) break;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left)) <= 0) break;
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return out;
}

bool acceptsConnections(std::uint16_t port) {
    // The kernel completes the handshake from the listen queue, so this shows that something
    // listens, not that it has called accept.
    const int fd = connectTo("127.0.0.1", port);
    if (fd < 0) return false;
    ::close(fd);
    return true;
}

std::uint16_t freeLoopbackPort() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    // The bind asked for port 0, so the number the kernel picked is read back before the socket is
    // closed.
    socklen_t len = sizeof sa;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    ::close(fd);
    return ntohs(sa.sin_port);
}

}  // namespace strovik::test
