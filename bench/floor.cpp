// The floor of a check: an HTTP server in a plain non-blocking epoll loop
// that, for every request, makes the socket exchanges the service makes for
// a Java Edition request (TCP connect to port 80 and close; TCP connect to
// 25565 and the handshake with the status request in one write; a Bedrock
// Edition ping to udp 19132), all three at once, and answers a fixed body.
// Driven exactly like the service, its CPU per request is the least the
// machine's kernel and a program can spend on one check over HTTP.
//
//   strovik_bench_floor --port 18080 --ip 127.0.9.2 --bound-ms 2000 --answer FILE
//       silent: the host never answers; each run waits the run's bound,
//       closes its query sockets, answers and closes the connection (the
//       floor of the capacity scenario);
//   strovik_bench_floor --port 18080 --ip 127.0.9.1 --answered --answer FILE
//       answered: each run reads the Java status reply and the Bedrock pong,
//       then answers on a kept-alive connection (the floor of the throughput
//       scenario: the raw-exchange ceiling plus the HTTP side it leaves out).
//
// One thread, no allocation per run. Silent runs all have the same bound, so
// the runs waiting on it form a queue in arrival order and one epoll timeout
// serves them all. Runs until SIGINT or SIGTERM.
#include "ceiling_common.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <array>
#include <deque>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

using Clock = std::chrono::steady_clock;

namespace {

volatile std::sig_atomic_t stopping = 0;

// The sockets of one run; -1 where closed. The request's bytes are kept
// only to know when it is whole; an answered run reads the Java reply and
// the pong into `reply`.
struct Run {
    int client = -1;
    int probe = -1;
    int java = -1;
    int bedrock = -1;
    std::uint32_t generation = 0;
    std::size_t got = 0;
    std::size_t replyGot = 0;
    bool started = false;
    bool javaSent = false;
    std::array<char, 2048> in{};
    std::array<std::uint8_t, 4096> reply{};
};

enum Kind : std::uint64_t { kClient = 0, kProbe = 1, kJava = 2, kBedrock = 3 };

class Floor {
public:
    Floor(int port, const std::string& ip, std::chrono::milliseconds bound, bool answered, std::string answer)
        : bound_(bound),
          answered_(answered),
          request_(strovik::bench::javaStatusRequest(ip, 25565)),
          ping_(strovik::bench::unconnectedPing()) {
        answer_ = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                  std::to_string(answer.size()) + (answered ? "\r\n\r\n" : "\r\nConnection: close\r\n\r\n") +
                  answer;
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        if (::inet_pton(AF_INET, ip.c_str(), &sa.sin_addr) != 1) die("not an IPv4 address");
        http_ = java_ = bedrock_ = sa;
        http_.sin_port = htons(80);
        java_.sin_port = htons(25565);
        bedrock_.sin_port = htons(19132);

        ep_ = ::epoll_create1(EPOLL_CLOEXEC);
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        int one = 1;
        ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_port = htons(static_cast<std::uint16_t>(port));
        local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(listener_, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) die("bind");
        if (::listen(listener_, 4096) != 0) die("listen");
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.u64 = ~std::uint64_t{0};
        ::epoll_ctl(ep_, EPOLL_CTL_ADD, listener_, &ev);
    }

    void run() {
        std::vector<epoll_event> events(1024);
        while (!stopping) {
            int timeoutMs = 200;
            if (!waiting_.empty()) {
                const auto left = std::chrono::ceil<std::chrono::milliseconds>(waiting_.front().first - Clock::now());
                timeoutMs = static_cast<int>(std::clamp<long long>(left.count(), 0, 200));
            }
            const int n = ::epoll_wait(ep_, events.data(), static_cast<int>(events.size()), timeoutMs);
            if (n < 0 && errno != EINTR) die("epoll_wait");
            for (int i = 0; i < n; ++i) onEvent(events[static_cast<std::size_t>(i)]);
            const auto now = Clock::now();
            while (!waiting_.empty() && waiting_.front().first <= now) {
                finish(waiting_.front().second);
                waiting_.pop_front();
            }
        }
    }

private:
    [[noreturn]] static void die(const char* what) {
        std::fprintf(stderr, "strovik_bench_floor: %s: %s\n", what, std::strerror(errno));
        std::exit(1);
    }

    std::uint64_t key(std::size_t slot, Kind kind) const {
        return (static_cast<std::uint64_t>(runs_[slot].generation) << 32) | (slot << 2) | kind;
    }

    void watch(int fd, std::size_t slot, Kind kind, std::uint32_t interest) {
        epoll_event ev{};
        ev.events = interest;
        ev.data.u64 = key(slot, kind);
        ::epoll_ctl(ep_, EPOLL_CTL_ADD, fd, &ev);
    }

    static void closeFd(int& fd) {
        if (fd >= 0) ::close(fd);  // also leaves the epoll set
        fd = -1;
    }

    void accept() {
        for (;;) {
            const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (fd < 0) return;
            std::size_t slot;
            if (free_.empty()) {
                slot = runs_.size();
                runs_.emplace_back();
            } else {
                slot = free_.back();
                free_.pop_back();
            }
            Run& r = runs_[slot];
            r.client = fd;
            r.got = 0;
            r.started = false;
            watch(fd, slot, kClient, EPOLLIN | EPOLLRDHUP | EPOLLET);
        }
    }

    void onEvent(const epoll_event& ev) {
        if (ev.data.u64 == ~std::uint64_t{0}) {
            accept();
            return;
        }
        const std::size_t slot = (ev.data.u64 & 0xFFFFFFFF) >> 2;
        Run& r = runs_[slot];
        if (static_cast<std::uint32_t>(ev.data.u64 >> 32) != r.generation) return;
        switch (static_cast<Kind>(ev.data.u64 & 3)) {
            case kClient:
                if (!r.started) {
                    readRequest(slot);
                } else if (answered_ && (ev.events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR))) {
                    // Gone mid-run (wrk ends its rounds so): nobody to answer,
                    // and its sockets and slot are freed now. A silent run
                    // keeps its slot until its bound, when it is closed anyway.
                    release(slot);
                }
                break;
            case kProbe:
                if (r.probe >= 0) {
                    strovik::bench::connectSucceeded(r.probe);
                    endQuery(slot, r.probe);
                }
                break;
            case kJava:
                // Registered for both directions once: the connect's
                // completion sends; an answered run then reads the reply.
                if (r.java < 0) break;
                if (!r.javaSent && (ev.events & (EPOLLOUT | EPOLLERR | EPOLLHUP))) {
                    r.javaSent = true;
                    if (!strovik::bench::connectSucceeded(r.java) ||
                        ::send(r.java, request_.data(), request_.size(), MSG_NOSIGNAL) < 0) {
                        endQuery(slot, r.java);
                        break;
                    }
                }
                if (answered_ && r.javaSent && (ev.events & (EPOLLIN | EPOLLERR | EPOLLHUP | EPOLLRDHUP))) {
                    readReply(slot);
                }
                break;
            case kBedrock:
                if (answered_ && r.bedrock >= 0) {
                    ::recv(r.bedrock, r.reply.data(), r.reply.size(), 0);
                    endQuery(slot, r.bedrock);
                }
                break;
        }
    }

    // Until the framed status reply is whole (or the exchange fails);
    // edge-triggered, so it reads until the socket would block.
    void readReply(std::size_t slot) {
        Run& r = runs_[slot];
        for (;;) {
            const ssize_t n = ::recv(r.java, r.reply.data() + r.replyGot, r.reply.size() - r.replyGot, 0);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && errno == EAGAIN) return;
            if (n <= 0) break;
            r.replyGot += static_cast<std::size_t>(n);
            const std::size_t total = strovik::bench::framedTotal(r.reply.data(), r.replyGot);
            if ((total != 0 && r.replyGot >= total) || r.replyGot == r.reply.size()) break;
        }
        endQuery(slot, r.java);
    }

    // An answered run's query is over: its socket closes, and the run is
    // answered once none is left.
    void endQuery(std::size_t slot, int& fd) {
        closeFd(fd);
        settle(slot);
    }

    void settle(std::size_t slot) {
        Run& r = runs_[slot];
        if (!answered_ || r.probe >= 0 || r.java >= 0 || r.bedrock >= 0) return;
        ::send(r.client, answer_.data(), answer_.size(), MSG_NOSIGNAL);
        // Kept alive: the next request starts the next run.
        r.started = false;
        r.got = 0;
    }

    // The request is whole once its header block and the body its
    // Content-Length names are in; then the run's exchanges start.
    void readRequest(std::size_t slot) {
        Run& r = runs_[slot];
        for (;;) {
            const ssize_t n = ::recv(r.client, r.in.data() + r.got, r.in.size() - r.got, 0);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && errno == EAGAIN) return;
            if (n <= 0 || r.got + static_cast<std::size_t>(n) == r.in.size()) {
                release(slot);
                return;
            }
            r.got += static_cast<std::size_t>(n);
            const std::string_view seen(r.in.data(), r.got);
            const auto end = seen.find("\r\n\r\n");
            if (end == std::string_view::npos) continue;
            std::size_t body = 0;
            if (const auto cl = seen.find("Content-Length:"); cl != std::string_view::npos && cl < end) {
                body = std::strtoul(r.in.data() + cl + 15, nullptr, 10);
            }
            if (r.got < end + 4 + body) continue;
            start(slot);
            return;
        }
    }

    void start(std::size_t slot) {
        Run& r = runs_[slot];
        r.started = true;
        r.javaSent = false;
        r.replyGot = 0;
        r.probe = dial(SOCK_STREAM, http_);
        if (r.probe >= 0) watch(r.probe, slot, kProbe, EPOLLOUT | EPOLLET);
        r.java = dial(SOCK_STREAM, java_);
        if (r.java >= 0) watch(r.java, slot, kJava, EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET);
        r.bedrock = dial(SOCK_DGRAM, bedrock_);
        if (r.bedrock >= 0) {
            watch(r.bedrock, slot, kBedrock, EPOLLIN | EPOLLET);
            ::send(r.bedrock, ping_.data(), ping_.size(), MSG_NOSIGNAL);
        }
        if (answered_) {
            settle(slot);  // every dial may have failed at once
        } else {
            waiting_.emplace_back(Clock::now() + bound_, slot);
        }
    }

    static int dial(int type, const sockaddr_in& to) {
        const int fd = ::socket(AF_INET, type | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd < 0) return -1;
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) < 0 && errno != EINPROGRESS) {
            ::close(fd);
            return -1;
        }
        return fd;
    }

    void finish(std::size_t slot) {
        Run& r = runs_[slot];
        closeFd(r.probe);
        closeFd(r.java);
        closeFd(r.bedrock);
        ::send(r.client, answer_.data(), answer_.size(), MSG_NOSIGNAL);
        ::shutdown(r.client, SHUT_WR);
        release(slot);
    }

    void release(std::size_t slot) {
        Run& r = runs_[slot];
        closeFd(r.client);
        closeFd(r.probe);
        closeFd(r.java);
        closeFd(r.bedrock);
        ++r.generation;
        free_.push_back(slot);
    }

    const std::chrono::milliseconds bound_;
    const bool answered_;
    const std::string request_;
    const std::array<std::uint8_t, 33> ping_;
    std::string answer_;
    sockaddr_in http_{}, java_{}, bedrock_{};
    int ep_ = -1;
    int listener_ = -1;
    std::deque<Run> runs_;  // stable addresses as it grows
    std::vector<std::size_t> free_;
    std::deque<std::pair<Clock::time_point, std::size_t>> waiting_;
};

}  // namespace

int main(int argc, char** argv) {
    int port = 0;
    long boundMs = 2000;
    bool answered = false;
    std::string ip = "127.0.9.2", answerFile;
    for (int i = 1; i < argc; ++i) {
        std::string_view a = argv[i];
        if (a == "--answered") {
            answered = true;
            continue;
        }
        if (i + 1 == argc) break;
        if (a == "--port") port = std::atoi(argv[i + 1]);
        else if (a == "--ip") ip = argv[i + 1];
        else if (a == "--bound-ms") boundMs = std::atol(argv[i + 1]);
        else if (a == "--answer") answerFile = argv[i + 1];
        ++i;
    }
    if (port <= 0 || ip.rfind("127.", 0) != 0 || answerFile.empty()) {
        std::fprintf(stderr,
                     "usage: %s --port N --answer FILE [--ip 127.x.y.z] [--bound-ms 2000 | --answered] (loopback only)\n",
                     argv[0]);
        return 2;
    }
    std::ifstream f(answerFile, std::ios::binary);
    std::string answer{std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
    if (!f.good() && !f.eof()) {
        std::fprintf(stderr, "strovik_bench_floor: cannot read %s\n", answerFile.c_str());
        return 1;
    }
    struct sigaction sa{};
    sa.sa_handler = [](int) { stopping = 1; };
    ::sigaction(SIGINT, &sa, nullptr);
    ::sigaction(SIGTERM, &sa, nullptr);
    Floor floor(port, ip, std::chrono::milliseconds(boundMs), answered, std::move(answer));
    floor.run();
    return 0;
}
