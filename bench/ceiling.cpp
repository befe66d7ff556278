// The raw-exchange ceiling of one status check against the fake game
// servers: the same socket exchanges the service makes for a Java Edition
// request of an IP literal (TCP connect to port 80 and close; Java Edition
// handshake, status request and reply on 25565; Bedrock Edition ping and pong
// on udp 19132), one after the other in each of `--concurrency` slots, all on
// one thread in a plain non-blocking epoll loop, with no HTTP, no JSON, no
// per-operation timers and no heap allocation per check. It is the least a
// program can spend on these exchanges, so what the service spends beyond it
// is its own cost. (strovik_bench_ceiling_asio runs the same exchanges on
// Asio coroutines, for what the event library alone costs.)
//
//   strovik_bench_ceiling --ip 127.0.9.1 --concurrency 64 --warmup 2 --duration 10
//
// Prints key=value lines: checks, seconds, rate, p50_us, p99_us, cpu_s,
// failures, vmhwm_kb. CPU and counts cover the measured window only.
#include "ceiling_common.hpp"
#include "percentile.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

using Clock = std::chrono::steady_clock;

using namespace strovik::bench;

namespace {

constexpr std::size_t kPongBuffer = 2048;

// The exchange a slot is in; `between` is the moment one check has ended
// and the next has not begun.
enum class Stage : std::uint8_t { between, probe, javaConnect, javaWrite, javaRead, bedrock, done };

// One check in flight at a time, and at most one socket of it open: every
// buffer a check needs lives here, made once.
struct Slot {
    int fd = -1;
    // Bumped on every close, so an event of a socket already closed can
    // never be taken for one of its successor.
    std::uint32_t generation = 0;
    Stage stage = Stage::between;
    bool ok = true;
    std::size_t sent = 0;
    std::size_t got = 0;
    Clock::time_point t0;
    std::array<std::uint8_t, 33> ping{};
    std::array<std::uint8_t, 4096> in{};  // the Java reply, then the pong
};

class Ceiling {
public:
    Ceiling(const CeilingOptions& o, Clock::time_point start, Clock::time_point end)
        : request_(javaStatusRequest(o.ip, 25565)), slots_(static_cast<std::size_t>(o.concurrency)),
          events_(static_cast<std::size_t>(o.concurrency)), start_(start), end_(end) {
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        if (::inet_pton(AF_INET, o.ip.c_str(), &sa.sin_addr) != 1) {
            std::fprintf(stderr, "strovik_bench_ceiling: not an IPv4 address: %s\n", o.ip.c_str());
            std::exit(2);
        }
        http_ = java_ = bedrock_ = sa;
        http_.sin_port = htons(80);
        java_.sin_port = htons(25565);
        bedrock_.sin_port = htons(19132);
        ep_ = ::epoll_create1(EPOLL_CLOEXEC);
        if (ep_ < 0) {
            std::perror("strovik_bench_ceiling: epoll_create1");
            std::exit(1);
        }
        // Sized for a rate well above any seen on loopback, so that counting
        // a check never has to grow the vector; untouched pages cost no RSS.
        latenciesUs_.reserve(static_cast<std::size_t>(std::clamp(o.duration, 1.0, 600.0) * 100'000));
        for (auto& s : slots_) s.ping = unconnectedPing();
    }

    Ceiling(const Ceiling&) = delete;
    Ceiling& operator=(const Ceiling&) = delete;

    ~Ceiling() {
        for (auto& s : slots_) closeSocket(s);
        ::close(ep_);
    }

    // Runs checks until the window closes; the checks still in flight then
    // could only complete outside it, so they are dropped.
    void run() {
        auto now = Clock::now();
        for (auto& s : slots_) {
            s.t0 = now;
            proceed(s);
        }
        bool opened = false;
        for (;;) {
            now = Clock::now();
            if (!opened && now >= start_) {
                cpu0_ = cpuSeconds();
                opened = true;
            }
            if (now >= end_) {
                cpu1_ = cpuSeconds();
                return;
            }
            const auto mark = opened ? end_ : start_;
            const auto waitMs = std::chrono::ceil<std::chrono::milliseconds>(mark - now).count();
            int n = ::epoll_wait(ep_, events_.data(), static_cast<int>(events_.size()), static_cast<int>(waitMs));
            if (n < 0) {
                if (errno == EINTR) continue;
                std::perror("strovik_bench_ceiling: epoll_wait");
                std::exit(1);
            }
            for (int i = 0; i < n; ++i) {
                const auto key = events_[static_cast<std::size_t>(i)].data.u64;
                Slot& s = slots_[static_cast<std::size_t>(key & 0xFFFFFFFF)];
                if (static_cast<std::uint32_t>(key >> 32) != s.generation) continue;
                onEvent(s, events_[static_cast<std::size_t>(i)].events);
            }
        }
    }

    std::vector<std::uint32_t>& latenciesUs() { return latenciesUs_; }
    std::uint64_t failures() const { return failures_; }
    double cpuSpent() const { return cpu1_ - cpu0_; }

private:
    // Moves a slot past the exchange that has just ended, through as many
    // exchanges as end at once, until one waits on the network.
    void proceed(Slot& s) {
        for (;;) {
            switch (s.stage) {
                case Stage::between:
                    if (s.t0 >= end_) {
                        s.stage = Stage::done;
                        return;
                    }
                    s.ok = true;
                    s.stage = Stage::probe;
                    if (connectTo(s, SOCK_STREAM, http_, EPOLLOUT | EPOLLET)) return;
                    break;
                case Stage::probe:
                    s.stage = Stage::javaConnect;
                    // Registered for both directions once: the connect ends
                    // on EPOLLOUT, the reply arrives on EPOLLIN.
                    if (connectTo(s, SOCK_STREAM, java_, EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET)) return;
                    break;
                case Stage::javaConnect:
                case Stage::javaWrite:
                case Stage::javaRead:
                    s.stage = Stage::bedrock;
                    if (sendPing(s)) return;
                    break;
                case Stage::bedrock:
                    endCheck(s);
                    s.stage = Stage::between;
                    break;
                case Stage::done:
                    return;
            }
        }
    }

    void onEvent(Slot& s, std::uint32_t ev) {
        constexpr std::uint32_t kWritable = EPOLLOUT | EPOLLERR | EPOLLHUP;
        constexpr std::uint32_t kReadable = EPOLLIN | EPOLLERR | EPOLLHUP | EPOLLRDHUP;
        bool ended = false;
        switch (s.stage) {
            case Stage::probe:
                // Connected or refused is all the port-80 probe asks.
                ended = true;
                s.ok = connectSucceeded(s.fd) && s.ok;
                closeSocket(s);
                break;
            case Stage::javaConnect:
                if (!(ev & kWritable)) return;
                if (!connectSucceeded(s.fd)) {
                    ended = fail(s);
                    break;
                }
                s.stage = Stage::javaWrite;
                s.sent = 0;
                ended = sendRequest(s);
                break;
            case Stage::javaWrite:
                if (ev & kWritable) ended = sendRequest(s);
                break;
            case Stage::javaRead:
                if (ev & kReadable) ended = readReply(s);
                break;
            case Stage::bedrock:
                ended = readPong(s);
                break;
            case Stage::between:
            case Stage::done:
                break;
        }
        if (ended) proceed(s);
    }

    // Opens a non-blocking socket to `to` for the slot and registers it:
    // true when the slot waits on it, false when the exchange already failed.
    bool connectTo(Slot& s, int type, const sockaddr_in& to, std::uint32_t interest) {
        s.fd = ::socket(AF_INET, type | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (s.fd < 0) return !fail(s);
        if (::connect(s.fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) < 0 && errno != EINPROGRESS) {
            return !fail(s);
        }
        // Added after connect: a TCP socket not yet connecting polls as hung up.
        epoll_event ev{};
        ev.events = interest;
        ev.data.u64 = (static_cast<std::uint64_t>(s.generation) << 32) | static_cast<std::uint64_t>(&s - slots_.data());
        if (::epoll_ctl(ep_, EPOLL_CTL_ADD, s.fd, &ev) < 0) return !fail(s);
        return true;
    }

    // True when the request is out (the slot then waits for the reply) or
    // the exchange failed; false while the socket is full.
    bool sendRequest(Slot& s) {
        while (s.sent < request_.size()) {
            ssize_t n = ::send(s.fd, request_.data() + s.sent, request_.size() - s.sent, MSG_NOSIGNAL);
            if (n < 0) {
                if (errno == EINTR) continue;
                if (errno == EAGAIN) return false;
                return fail(s);
            }
            s.sent += static_cast<std::size_t>(n);
        }
        s.stage = Stage::javaRead;
        s.got = 0;
        return false;
    }

    // True once the reply is whole or the exchange failed.
    bool readReply(Slot& s) {
        for (;;) {
            ssize_t n = ::read(s.fd, s.in.data() + s.got, s.in.size() - s.got);
            if (n < 0) {
                // Edge-triggered: only EAGAIN means the next byte brings an event.
                if (errno == EINTR) continue;
                if (errno == EAGAIN) return false;
                return fail(s);
            }
            if (n == 0) return fail(s);
            s.got += static_cast<std::size_t>(n);
            const std::size_t total = framedTotal(s.in.data(), s.got);
            if (total != 0 && s.got >= total) {
                closeSocket(s);
                return true;
            }
            if (s.got == s.in.size()) return fail(s);
        }
    }

    // True when the ping is out and the slot waits for the pong.
    bool sendPing(Slot& s) {
        const auto now = static_cast<std::uint64_t>(std::chrono::system_clock::now().time_since_epoch().count());
        for (int i = 0; i < 8; ++i) s.ping[1 + i] = static_cast<std::uint8_t>(now >> (56 - 8 * i));
        if (!connectTo(s, SOCK_DGRAM, bedrock_, EPOLLIN | EPOLLET)) return false;
        if (::send(s.fd, s.ping.data(), s.ping.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(s.ping.size())) {
            fail(s);
            return false;
        }
        return true;
    }

    bool readPong(Slot& s) {
        ssize_t n;
        do {
            n = ::recv(s.fd, s.in.data(), kPongBuffer, 0);
        } while (n < 0 && errno == EINTR);
        if (n < 0 && errno == EAGAIN) return false;
        s.ok = n >= 35 && s.in[0] == 0x1C && s.ok;
        closeSocket(s);
        return true;
    }

    // Counted like a load generator counts: by completion inside the window.
    void endCheck(Slot& s) {
        const auto t1 = Clock::now();
        if (t1 >= start_ && t1 <= end_) {
            if (!s.ok) {
                ++failures_;
            } else {
                latenciesUs_.push_back(static_cast<std::uint32_t>(
                    std::chrono::duration_cast<std::chrono::microseconds>(t1 - s.t0).count()));
            }
        }
        s.t0 = t1;
    }

    // Ends the current exchange as failed; always true, for `return fail(s);`.
    bool fail(Slot& s) {
        s.ok = false;
        closeSocket(s);
        return true;
    }

    void closeSocket(Slot& s) {
        if (s.fd < 0) return;
        ::close(s.fd);  // also leaves the epoll set
        s.fd = -1;
        ++s.generation;
    }

    const std::string request_;
    std::vector<Slot> slots_;
    std::vector<epoll_event> events_;
    std::vector<std::uint32_t> latenciesUs_;
    std::uint64_t failures_ = 0;
    sockaddr_in http_{}, java_{}, bedrock_{};
    int ep_ = -1;
    Clock::time_point start_, end_;
    double cpu0_ = 0, cpu1_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
    auto parsed = parseCeilingOptions(argc, argv, "strovik_bench_ceiling");
    if (!parsed) return 2;
    const CeilingOptions& o = *parsed;
    auto secs = [](double s) { return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(s)); };
    const auto start = Clock::now() + secs(o.warmup);
    const auto end = start + secs(o.duration);
    Ceiling ceiling(o, start, end);
    ceiling.run();

    auto& latencies = ceiling.latenciesUs();
    std::sort(latencies.begin(), latencies.end());
    const auto checks = latencies.size();
    std::printf("checks=%zu\nseconds=%.3f\nrate=%.1f\np50_us=%u\np99_us=%u\ncpu_s=%.3f\nfailures=%llu\nvmhwm_kb=%ld\n",
                checks, o.duration, static_cast<double>(checks) / o.duration, percentile(latencies, 50),
                percentile(latencies, 99), ceiling.cpuSpent(), static_cast<unsigned long long>(ceiling.failures()),
                vmHwmKb());
    return checks > 0 ? 0 : 1;
}
