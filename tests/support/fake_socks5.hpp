// A scripted fake SOCKS5 proxy on 127.0.0.1, plus the small loopback peers
// the proxy tests talk to through it (TCP and UDP echo, a refused port).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace strovik::test {

// One step of what the fake does on a connection, in order.
struct Socks5Step {
    enum class Kind { Read, Write, Pause, Close, Hold, Echo };
    Kind kind = Kind::Close;
    std::size_t n = 0;                // Read: exact byte count
    std::vector<std::uint8_t> bytes;  // Write: sent in one send()
    std::chrono::milliseconds pause{0};
};

namespace fake {
inline Socks5Step read(std::size_t n) { return {Socks5Step::Kind::Read, n, {}, {}}; }
inline Socks5Step write(std::vector<std::uint8_t> b) { return {Socks5Step::Kind::Write, 0, std::move(b), {}}; }
// A pause between two writes makes the client see separate segments.
inline Socks5Step pause(int ms) { return {Socks5Step::Kind::Pause, 0, {}, std::chrono::milliseconds(ms)}; }
inline Socks5Step close() { return {Socks5Step::Kind::Close, 0, {}, {}}; }
// Keeps the connection open and silent until the fake is destroyed.
inline Socks5Step hold() { return {Socks5Step::Kind::Hold, 0, {}, {}}; }
// Echoes everything until the peer closes: a connected destination.
inline Socks5Step echo() { return {Socks5Step::Kind::Echo, 0, {}, {}}; }

// Ready-made scripts.
// No-auth greeting, reply 05 00, CONNECT to an IPv4 destination, success, then echo.
std::vector<Socks5Step> connectOk();
// No-auth greeting, reply 05 00, UDP ASSOCIATE, relay 127.0.0.1:relayPort.
std::vector<Socks5Step> udpAssociateOk(std::uint16_t relayPort);
}  // namespace fake

class FakeSocks5 {
public:
    // Every accepted connection runs `script`.
    explicit FakeSocks5(std::vector<Socks5Step> script);
    ~FakeSocks5();
    FakeSocks5(const FakeSocks5&) = delete;
    FakeSocks5& operator=(const FakeSocks5&) = delete;

    std::uint16_t port() const { return port_; }
    std::string line() const;  // "127.0.0.1:port", a proxy list line
    int accepted() const { return accepted_.load(); }
    // Everything the fake read, per connection in accept order.
    std::vector<std::vector<std::uint8_t>> received() const;
    // True once a connection saw its peer close (a Read or Hold that hit EOF).
    bool sawPeerClose() const { return peerClosed_.load(); }
    // Waits (bounded) until every accepted connection has run its script to
    // the end or seen its peer close, so received() is complete.
    bool waitConnectionsDone(std::chrono::milliseconds within = std::chrono::seconds(10)) const;

private:
    void acceptLoop();
    void serve(int fd, std::size_t slot);

    std::vector<Socks5Step> script_;
    int listenFd_ = -1;
    int wake_[2] = {-1, -1};
    std::uint16_t port_ = 0;
    std::atomic<int> accepted_{0};
    std::atomic<bool> peerClosed_{false};
    mutable std::mutex mu_;
    mutable std::condition_variable doneCv_;
    int active_ = 0;  // guarded by mu_
    std::vector<std::vector<std::uint8_t>> received_;
    std::vector<std::thread> conns_;
    std::thread acceptor_;
};

// Echoes every byte on each accepted connection.
class TcpEcho {
public:
    TcpEcho();
    ~TcpEcho();
    std::uint16_t port() const { return port_; }

private:
    std::unique_ptr<FakeSocks5> impl_;
    std::uint16_t port_ = 0;
};

// Sends every datagram back to its sender.
class UdpEcho {
public:
    explicit UdpEcho(const char* ip = "127.0.0.1");
    ~UdpEcho();
    std::uint16_t port() const { return port_; }
    int datagrams() const { return count_.load(); }

private:
    int fd_ = -1;
    int wake_[2] = {-1, -1};
    std::uint16_t port_ = 0;
    std::atomic<int> count_{0};
    std::thread thread_;
};

// A loopback port with nothing listening on it (connections are refused).
std::uint16_t refusedLoopbackPort();

namespace detail {
template <class T>
boost::asio::awaitable<void> storeInto(boost::asio::awaitable<T> op, std::optional<T>* out) {
    out->emplace(co_await std::move(op));
}
}  // namespace detail

// Runs one awaitable to completion on `io` and returns its value. Objects
// bound to `io` (sockets) may outlive the call as long as `io` does.
template <class T>
T runUntilDone(boost::asio::io_context& io, boost::asio::awaitable<T> op) {
    std::optional<T> out;
    std::exception_ptr failure;
    boost::asio::co_spawn(io, detail::storeInto(std::move(op), &out), [&](std::exception_ptr e) { failure = e; });
    io.restart();
    io.run();
    if (failure) std::rethrow_exception(failure);
    return std::move(*out);
}

template <class T>
T runUntilDone(boost::asio::awaitable<T> op) {
    boost::asio::io_context io;
    return runUntilDone(io, std::move(op));
}

}  // namespace strovik::test
