/*
 * Plays scripted SOCKS5 connections and loopback echo peers with blocking sockets and plain
 * threads. The proxy has one accepting thread, which starts another for each connection; these all
 * walk the same script and record what they read in a slot of their own, under the mutex. Waits
 * for input also watch a pipe, and the destructors write one byte to it that nobody reads, so it
 * stays readable and releases every waiting thread.
 */
#include "fake_socks5.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <string>

namespace strovik::test {

namespace {

// Generous bound for any single wait of a fake, so a broken test never hangs.
constexpr int kWaitMs = 30000;

// Reports errno, so it must come straight after the call that failed.
[[noreturn]] void fail(const std::string& what) { throw std::runtime_error(what + ": " + std::to_string(errno)); }

// Binds to port 0 so the kernel picks a free port, then reads it back into `port`, whose incoming
// value is ignored. The caller owns the returned descriptor.
int bindLoopback(int type, const char* ip, std::uint16_t& port) {
    int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
    if (fd < 0) fail("socket");
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    ::inet_pton(AF_INET, ip, &a.sin_addr);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) fail("bind");
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    return fd;
}

// Waits until fd is readable; false when the fake is stopping or the bound passes.
bool waitReadable(int fd, int wakeFd) {
    pollfd p[2] = {{fd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
    for (;;) {
        int r = ::poll(p, 2, kWaitMs);
        if (r < 0 && errno == EINTR) continue;
        // A timeout looks like a stop to the callers: kWaitMs without input ends their loops.
        if (r <= 0) return false;
        // Checked before the socket, so stopping wins over data still waiting.
        if (p[1].revents != 0) return false;
        // Also reached when the socket only reports a hangup or error; the caller's recv() then
        // finds out.
        return true;
    }
}

void sendAll(int fd, const std::uint8_t* data, std::size_t n) {
    while (n > 0) {
        // MSG_NOSIGNAL turns a write to a closed peer into an error instead of a SIGPIPE that
        // would kill the test process. A short send continues with the rest; an error drops it
        // silently.
        ssize_t w = ::send(fd, data, n, MSG_NOSIGNAL);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return;
        data += w;
        n -= static_cast<std::size_t>(w);
    }
}

void stopThreads(int wake[2]) {
    if (wake[1] >= 0) {
        char c = 1;
        (void)!::write(wake[1], &c, 1);
    }
}

}  // namespace

namespace fake {

std::vector<Socks5Step> connectOk() {
    // The 3 bytes are version, method count and one method; the 10 are four header bytes, an IPv4
    // address and a port. A request naming a host has another length and does not fit this script.
    // The bound port in the reply is 0x0438, 1080.
    return {read(3), write({0x05, 0x00}), read(10), write({0x05, 0x00, 0x00, 0x01, 127, 0, 0, 1, 0x04, 0x38}), echo()};
}

std::vector<Socks5Step> udpAssociateOk(std::uint16_t relayPort) {
    // The port goes high byte first: 40000 is 9C 40. The script ends in hold() because a UDP
    // association lasts only as long as its TCP connection.
    return {read(3),
            write({0x05, 0x00}),
            read(10),
            write({0x05, 0x00, 0x00, 0x01, 127, 0, 0, 1, static_cast<std::uint8_t>(relayPort >> 8),
                   static_cast<std::uint8_t>(relayPort & 0xFF)}),
            hold()};
}

}  // namespace fake

FakeSocks5::FakeSocks5(std::vector<Socks5Step> script) : script_(std::move(script)) {
    if (::pipe2(wake_, O_CLOEXEC) != 0) fail("pipe");
    listenFd_ = bindLoopback(SOCK_STREAM, "127.0.0.1", port_);
    if (::listen(listenFd_, 64) != 0) fail("listen");
    // Started last, as the thread uses the pipe and the listening socket at once.
    acceptor_ = std::thread([this] { acceptLoop(); });
}

// The acceptor is joined first because it alone adds to `conns_`; after that the list can be
// walked without a lock. The descriptors are closed last, when no thread can still be polling
// them.
FakeSocks5::~FakeSocks5() {
    stopThreads(wake_);
    acceptor_.join();
    for (auto& t : conns_) t.join();
    ::close(listenFd_);
    ::close(wake_[0]);
    ::close(wake_[1]);
}

std::string FakeSocks5::line() const { return "127.0.0.1:" + std::to_string(port_); }

std::vector<std::vector<std::uint8_t>> FakeSocks5::received() const {
    std::lock_guard lock(mu_);
    return received_;
}

void FakeSocks5::acceptLoop() {
    while (waitReadable(listenFd_, wake_[0])) {
        int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        std::size_t slot;
        {
            std::lock_guard lock(mu_);
            // The slot is reserved here, not in the new thread, so the order of `received_` is the
            // accept order. `active_` rises here too, so waitConnectionsDone() cannot miss a
            // connection whose thread has yet to run.
            slot = received_.size();
            received_.emplace_back();
            ++active_;
        }
        ++accepted_;
        conns_.emplace_back([this, fd, slot] { serve(fd, slot); });
    }
}

void FakeSocks5::serve(int fd, std::size_t slot) {
    auto record = [&](const std::uint8_t* p, std::size_t n) {
        std::lock_guard lock(mu_);
        // Looked up by index each time, since a new connection may reallocate the outer vector.
        received_[slot].insert(received_[slot].end(), p, p + n);
    };
    std::uint8_t buf[4096];
    for (const auto& step : script_) {
        switch (step.kind) {
            case Socks5Step::Kind::Read: {
                std::size_t got = 0;
                while (got < step.n) {
                    if (!waitReadable(fd, wake_[0])) goto done;
                    // Never takes more than the step asks for, so bytes sent early stay in the
                    // socket for the next step. With read(10), 4 bytes and then 6 complete the
                    // step.
                    std::size_t want = std::min(sizeof buf, step.n - got);
                    ssize_t r = ::recv(fd, buf, want, 0);
                    if (r <= 0) {
                        peerClosed_ = true;
                        goto done;
                    }
                    record(buf, static_cast<std::size_t>(r));
                    got += static_cast<std::size_t>(r);
                }
                break;
            }
            case Socks5Step::Kind::Write:
                sendAll(fd, step.bytes.data(), step.bytes.size());
                break;
            case Socks5Step::Kind::Pause: {
                // Watches only the pipe: incoming data does not shorten the pause, destroying the
                // fake does.
                pollfd p{wake_[0], POLLIN, 0};
                ::poll(&p, 1, static_cast<int>(step.pause.count()));
                break;
            }
            case Socks5Step::Kind::Close:
                goto done;
            case Socks5Step::Kind::Hold:
            case Socks5Step::Kind::Echo:
                // Until the peer closes or the fake stops; Hold ignores what comes in.
                while (waitReadable(fd, wake_[0])) {
                    ssize_t r = ::recv(fd, buf, sizeof buf, 0);
                    if (r <= 0) {
                        peerClosed_ = true;
                        break;
                    }
                    record(buf, static_cast<std::size_t>(r));
                    if (step.kind == Socks5Step::Kind::Echo) sendAll(fd, buf, static_cast<std::size_t>(r));
                }
                goto done;
        }
    }
done:
    ::close(fd);
    // Taken after the socket is closed, so whoever sees `active_` reach zero knows the connections
    // are closed as well.
    std::lock_guard lock(mu_);
    --active_;
    doneCv_.notify_all();
}

bool FakeSocks5::waitConnectionsDone(std::chrono::milliseconds within) const {
    std::unique_lock lock(mu_);
    // True at once if no connection has been accepted yet, so the test must have connected first.
    return doneCv_.wait_for(lock, within, [this] { return active_ == 0; });
}

TcpEcho::TcpEcho() : impl_(std::make_unique<FakeSocks5>(std::vector<Socks5Step>{fake::echo()})) {
    port_ = impl_->port();
}

TcpEcho::~TcpEcho() = default;

UdpEcho::UdpEcho(const char* ip) {
    if (::pipe2(wake_, O_CLOEXEC) != 0) fail("pipe");
    fd_ = bindLoopback(SOCK_DGRAM, ip, port_);
    thread_ = std::thread([this] {
        std::uint8_t buf[65536];
        while (waitReadable(fd_, wake_[0])) {
            sockaddr_storage from{};
            socklen_t len = sizeof from;
            ssize_t n = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
            // Only errors are skipped; an empty datagram is valid, and is counted and echoed.
            if (n < 0) continue;
            // Counted before the echo goes out, so a client holding its reply already finds it in
            // datagrams().
            ++count_;
            ::sendto(fd_, buf, static_cast<std::size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), len);
        }
    });
}

UdpEcho::~UdpEcho() {
    stopThreads(wake_);
    thread_.join();
    ::close(fd_);
    ::close(wake_[0]);
    ::close(wake_[1]);
}

std::uint16_t refusedLoopbackPort() {
    std::uint16_t port = 0;
    // Binding first lets the kernel choose a port that is free.
    int fd = bindLoopback(SOCK_STREAM, "127.0.0.1", port);
    ::close(fd);  // bound but never listening, then released: connections are refused
    return port;
}

}  // namespace strovik::test
