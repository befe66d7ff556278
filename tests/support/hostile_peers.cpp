/*
 * Runs a TCP listener that hands each connection to a scripted handler on its own thread, and
 * offers small helpers for protocol bytes, memory readings and parallel calls. An acceptor thread
 * registers each descriptor in open_ and starts run(), which calls the handler with a PeerConn,
 * then closes the descriptor and counts it finished. PeerConn's waits share the listener's
 * stopping_ flag and condition variable, so the destructor can end them early. mu_ guards open_
 * and the hand-over between accepting and stopping.
 */
#include "hostile_peers.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <malloc.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <stdexcept>

// Present only in sanitizer builds; hands the allocator's free lists and
// quarantine back to the system.
extern "C" void __sanitizer_purge_allocator() __attribute__((weak));

namespace strovik::test {

namespace {

using Millis = std::chrono::milliseconds;

// Gives poll() slices of at most 50 ms, so a waiting loop sees the stop flag soon: 10 s left gives
// 50, 20 ms left gives 20. A deadline already passed gives 0, because a negative timeout would
// make poll() wait without limit.
int remainingMs(std::chrono::steady_clock::time_point until) {
    auto left = std::chrono::duration_cast<Millis>(until - std::chrono::steady_clock::now()).count();
    return static_cast<int>(std::clamp<long long>(left, 0, 50));
}

}  // namespace

// ---- PeerConn ----

bool PeerConn::stopping() const { return peer_.stopping_.load(); }

// gone_ limits the count to one per connection, even if the handler reads again after the end of
// the stream.
void PeerConn::notePeerGone() {
    if (!gone_) {
        gone_ = true;
        ++peer_.peersGone_;
    }
}

// The deadline is looked at only when the socket takes no more bytes or a signal interrupts, so a
// reader that keeps draining may stretch the call beyond `within`. Empty input returns true at
// once.
bool PeerConn::send(std::string_view bytes, Millis within) {
    auto until = std::chrono::steady_clock::now() + within;
    while (!bytes.empty()) {
        if (stopping()) return false;
        // The accepted descriptor is a blocking one, so MSG_DONTWAIT is what keeps this loop in
        // charge of waiting. MSG_NOSIGNAL turns a write to a closed connection into an error
        // instead of a SIGPIPE that would end the test process.
        ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            bytes.remove_prefix(static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
            if (std::chrono::steady_clock::now() >= until) return false;
            pollfd p{fd_, POLLOUT, 0};
            ::poll(&p, 1, remainingMs(until));
            continue;
        }
        notePeerGone();
        return false;
    }
    return true;
}

// On a time-out or a stop, the bytes gathered so far are dropped. Asking for 0 bytes gives an
// empty string without touching the socket.
std::optional<std::string> PeerConn::read(std::size_t n, Millis within) {
    auto until = std::chrono::steady_clock::now() + within;
    std::string out;
    out.reserve(n);
    char buf[4096];
    while (out.size() < n) {
        if (stopping() || std::chrono::steady_clock::now() >= until) return std::nullopt;
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, remainingMs(until)) <= 0) continue;
        // Never takes more than was asked for, so what follows stays in the socket for the next
        // read: for n = 5000 a full first call takes 4096 bytes and the next at most 904.
        ssize_t got = ::recv(fd_, buf, std::min(sizeof buf, n - out.size()), MSG_DONTWAIT);
        if (got > 0) {
            out.append(buf, static_cast<std::size_t>(got));
            continue;
        }
        // A result of 0 is the end of the stream and falls through to the lines below, as real
        // errors do.
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
        notePeerGone();
        return std::nullopt;
    }
    return out;
}

bool PeerConn::pause(Millis d) {
    std::unique_lock lock(peer_.mu_);
    // wait_for returns the predicate's value, true when stopping, hence the negation. The
    // destructor sets the flag under the same mutex, so the wake-up cannot slip in between the
    // check and the sleep.
    return !peer_.cv_.wait_for(lock, d, [this] { return stopping(); });
}

bool PeerConn::holdUntilClosed(Millis within) {
    auto until = std::chrono::steady_clock::now() + within;
    char buf[4096];
    while (!stopping() && std::chrono::steady_clock::now() < until) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, remainingMs(until)) <= 0) continue;
        // The end of the stream is queued behind unread data, so the data must be drained before
        // the close can be seen.
        ssize_t got = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
        if (got > 0 || (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))) continue;
        notePeerGone();
        return true;
    }
    return false;
}

// ---- TcpPeer ----

TcpPeer::TcpPeer(std::string address, Handler handler, std::uint16_t port)
    : address_(std::move(address)), handler_(std::move(handler)) {
    listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Lets a fixed port be bound again while connections of an earlier listener linger in
    // TIME_WAIT.
    int one = 1;
    ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in sa = v4SocketAddress(address_, port);
    if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(listenFd_, 1024) != 0) {
        ::close(listenFd_);
        throw std::runtime_error("tcp peer: cannot listen on " + address_);
    }
    // With port 0 the kernel chooses one at bind, and it can only be learned by asking the socket.
    socklen_t len = sizeof sa;
    ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
    if (::pipe2(wake_, O_CLOEXEC) != 0) throw std::runtime_error("tcp peer: pipe");
    // Started last, because the thread uses the listening descriptor, the pipe and the handler
    // right away.
    acceptor_ = std::thread([this] { acceptLoop(); });
}

TcpPeer::~TcpPeer() {
    {
        std::lock_guard lock(mu_);
        stopping_ = true;
        // Shut down, not closed: run() owns the descriptor and closes it. The shutdown wakes a
        // handler that is blocked on the socket itself.
        for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
    }
    cv_.notify_all();
    // The acceptor polls without a timeout, so a byte in the pipe is what wakes it.
    char b = 1;
    (void)!::write(wake_[1], &b, 1);
    acceptor_.join();
    // The acceptor has ended, so the list of threads no longer grows.
    for (auto& t : threads_) t.join();
    ::close(listenFd_);
    ::close(wake_[0]);
    ::close(wake_[1]);
}

std::string TcpPeer::hostPort() const { return address_ + ":" + std::to_string(port_); }

bool TcpPeer::waitFinished(int n, Millis within) const {
    std::unique_lock lock(mu_);
    // run() raises finished_ under mu_ before notifying, so a handler ending just now is not
    // missed.
    return cv_.wait_for(lock, within, [&] { return finished_.load() >= n; });
}

void TcpPeer::acceptLoop() {
    for (;;) {
        pollfd p[2] = {{listenFd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
        // After EINTR both revents are still 0, so the loop simply polls again.
        if (::poll(p, 2, -1) < 0 && errno != EINTR) return;
        if (p[1].revents != 0 || stopping_) return;
        if ((p[0].revents & POLLIN) == 0) continue;
        int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        ++accepted_;
        // One lock covers the check and the insert. Either the destructor finds this descriptor in
        // open_ and shuts it down, or the flag is already set here and the connection is closed
        // without a handler.
        std::lock_guard lock(mu_);
        if (stopping_) {
            ::close(fd);
            return;
        }
        open_.insert(fd);
        threads_.emplace_back([this, fd] { run(fd); });
    }
}

void TcpPeer::run(int fd) {
    PeerConn conn(*this, fd);
    // An exception leaving a thread's function would terminate the whole test process.
    try {
        handler_(conn);
    } catch (...) {
    }
    {
        // Erasing and closing happen under one lock because the kernel may reuse the number at
        // once; a stale entry in open_ could make the destructor shut down some other descriptor.
        std::lock_guard lock(mu_);
        open_.erase(fd);
        ::close(fd);
        ++finished_;
    }
    cv_.notify_all();
}

// ---- protocol helpers ----

std::string varIntBytes(std::uint64_t v) {
    std::string out;
    // Seven bits a byte, lowest first, with the top bit meaning more follow: 300 gives AC 02. The
    // do-while makes 0 one zero byte instead of nothing.
    do {
        std::uint8_t b = v & 0x7F;
        v >>= 7;
        if (v != 0) b |= 0x80;
        out.push_back(static_cast<char>(b));
    } while (v != 0);
    return out;
}

bool readJavaStatusRequest(PeerConn& c, Millis within) {
    auto until = std::chrono::steady_clock::now() + within;
    for (int packet = 0; packet < 2; ++packet) {
        std::uint64_t len = 0;
        for (int i = 0;; ++i) {
            // A length may take at most five bytes; a fifth that still announces more is refused.
            if (i == 5) return false;
            auto left = std::chrono::duration_cast<Millis>(until - std::chrono::steady_clock::now());
            // A deadline already passed still leaves 1 ms, enough to take bytes that have arrived.
            auto b = c.read(1, std::max(left, Millis(1)));
            if (!b) return false;
            auto byte = static_cast<std::uint8_t>((*b)[0]);
            len |= static_cast<std::uint64_t>(byte & 0x7F) << (7 * i);
            if ((byte & 0x80) == 0) break;
        }
        // The bound keeps a bad length from making read() reserve a huge buffer. The packets'
        // contents are not looked at.
        if (len == 0 || len > 4096) return false;
        auto left = std::chrono::duration_cast<Millis>(until - std::chrono::steady_clock::now());
        if (!c.read(len, std::max(left, Millis(1)))) return false;
    }
    return true;
}

std::string statusRequestBytes(std::string_view body) {
    std::string req = "POST /mc/status HTTP/1.1\r\nHost: test\r\nContent-Type: application/json\r\nConnection: close\r\n"
                      "Content-Length: " +
                      std::to_string(body.size()) + "\r\n\r\n";
    req.append(body);
    return req;
}

std::size_t residentBytes() {
    // The weak symbol is null unless a sanitizer runtime provides it.
    if (__sanitizer_purge_allocator != nullptr) __sanitizer_purge_allocator();
    ::malloc_trim(0);
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line)) {
        // Skips the six characters of the label; strtoull passes the blanks and stops at the unit,
        // so "VmRSS: 2048 kB" gives 2048 * 1024 = 2097152. Without such a line the result is 0.
        if (line.rfind("VmRSS:", 0) == 0) return std::strtoull(line.c_str() + 6, nullptr, 10) * 1024;
    }
    return 0;
}

void parallelFor(int count, int threads, const std::function<void(int)>& fn) {
    std::atomic<int> next{0};
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) {
        pool.emplace_back([&] {
            // The shared counter hands out each index once. With count 3 and two threads, 0, 1 and
            // 2 run, and drawing 3 and 4 ends the loops. An exception from fn would terminate the
            // process.
            for (int i = next++; i < count; i = next++) fn(i);
        });
    }
    for (auto& t : pool) t.join();
}

}  // namespace strovik::test
