// Peers that misbehave on purpose, for the reliability tests: a TCP listener
// on a chosen loopback address whose every connection runs a scripted
// handler on a thread of its own (so a handler can drip, stall or stream
// without end), helpers that speak the first steps of the game and HTTP
// protocols, and a reading of this process's resident memory.
#pragma once

#include "loopback_client.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace strovik::test {

class TcpPeer;

// One accepted connection as its handler sees it. Every wait is bounded and
// ends early when the peer is being destroyed.
class PeerConn {
public:
    PeerConn(TcpPeer& peer, int fd) : peer_(peer), fd_(fd) {}
    int fd() const { return fd_; }
    bool stopping() const;

    // Writes everything; false once the other side has gone, the wait for
    // room passed `within`, or the peer stops.
    bool send(std::string_view bytes, std::chrono::milliseconds within = std::chrono::seconds(10));
    // Exactly n bytes, or nothing on end of stream, error, time-out or stop.
    std::optional<std::string> read(std::size_t n, std::chrono::milliseconds within = std::chrono::seconds(10));
    // Sleeps; false when the peer stops first.
    bool pause(std::chrono::milliseconds d);
    // Waits, reading and dropping whatever comes, until the other side
    // closes (true) or `within` passes or the peer stops (false).
    bool holdUntilClosed(std::chrono::milliseconds within = std::chrono::seconds(60));
    // Records that this connection saw its other side go away.
    void notePeerGone();

private:
    TcpPeer& peer_;
    int fd_;
    bool gone_ = false;
    friend class TcpPeer;
};

class TcpPeer {
public:
    using Handler = std::function<void(PeerConn&)>;

    // Listens on address with a free port (or `port`). Throws when it cannot bind.
    TcpPeer(std::string address, Handler handler, std::uint16_t port = 0);
    // Stops accepting, wakes every handler (their sockets are shut down) and joins them.
    ~TcpPeer();
    TcpPeer(const TcpPeer&) = delete;
    TcpPeer& operator=(const TcpPeer&) = delete;

    const std::string& address() const { return address_; }
    std::uint16_t port() const { return port_; }
    std::string hostPort() const;  // address ":" port

    int accepted() const { return accepted_.load(); }
    int finished() const { return finished_.load(); }
    // Connections whose handler saw the other side close or reset.
    int peersGone() const { return peersGone_.load(); }
    // Waits (bounded) until `n` handlers have returned.
    bool waitFinished(int n, std::chrono::milliseconds within) const;

private:
    friend class PeerConn;
    void acceptLoop();
    void run(int fd);

    std::string address_;
    Handler handler_;
    std::uint16_t port_ = 0;
    int listenFd_ = -1;
    int wake_[2] = {-1, -1};
    std::atomic<bool> stopping_{false};
    std::atomic<int> accepted_{0};
    std::atomic<int> finished_{0};
    std::atomic<int> peersGone_{0};
    mutable std::mutex mu_;
    mutable std::condition_variable cv_;
    std::set<int> open_;  // fds of running handlers, guarded by mu_
    std::vector<std::thread> threads_;
    std::thread acceptor_;
};

// Reads the client's handshake and status request (two length-prefixed
// packets); false when they do not come whole.
bool readJavaStatusRequest(PeerConn& c, std::chrono::milliseconds within = std::chrono::seconds(10));

// The bytes of a VarInt.
std::string varIntBytes(std::uint64_t v);

// The raw POST of a JSON body to /mc/status, closing the connection after the answer.
std::string statusRequestBytes(std::string_view body);

// This process's resident set in bytes (VmRSS), after handing freed heap
// memory back (sanitizer quarantines included), so that what remains is
// memory still held.
std::size_t residentBytes();

// Runs `fn(i)` for i in [0, count) on `threads` threads and joins them.
void parallelFor(int count, int threads, const std::function<void(int)>& fn);

}  // namespace strovik::test
