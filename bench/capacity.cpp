// Load client of the capacity scenario: opens `--requests` connections to the
// service (at most `--burst` connects pending at once), posts one status
// request on each as soon as it is connected, and times every answer from
// the moment its request was written. One thread, non-blocking sockets,
// epoll; nothing but loopback.
//
//   strovik_bench_capacity --port 8080 --addr 127.0.9.2 --requests 10000
//       [--host 127.0.0.1] [--burst 256] [--timeout 30] [--expect TEXT]...
//       [--tally NAME=TEXT]...
//
// Prints key=value lines: requests, ok, failed, min_ms, p50_ms, p99_ms,
// max_ms, ramp_ms (first connect to last request written), max_inflight,
// first_failure when something failed, and tally_NAME for each --tally: how
// many whole answers (of any status) hold TEXT.
#include "percentile.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/resource.h>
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
#include <string>
#include <string_view>
#include <utility>
#include <vector>

using strovik::bench::percentile;

namespace {

using Clock = std::chrono::steady_clock;

// Defaults stand for each option left off the command line. The repeatable ones, expect and
// tallies, start empty, so without them a 200 status alone makes an answer good.
struct Options {
    std::string host = "127.0.0.1";
    int port = 8080;
    std::string addr = "127.0.9.2";
    int requests = 10000;
    int burst = 256;
    double timeout = 30;
    std::vector<std::string> expect;
    std::vector<std::pair<std::string, std::string>> tallies;  // name, text
};

// Each state matches one counter in main: connecting is counted in pendingConnects, reading in
// inflight, done in finished. A change of state has to move the counters with it.
enum class State { connecting, reading, done };

// One per request, made up front. A request not yet started also reads as connecting, and only its
// fd of -1 tells it apart. The ms field means something only when ok is true.
struct Conn {
    int fd = -1;
    State state = State::connecting;
    Clock::time_point sent;
    double ms = 0;
    bool ok = false;
    std::string in;
};

// Compares text and resolves nothing, so a name such as localhost is turned down.
bool loopback(const std::string& ip) { return ip.rfind("127.", 0) == 0; }

// The whole answer has arrived: headers and Content-Length bytes of body.
bool complete(const std::string& in) {
    // Until the blank line is in, the headers may be cut anywhere, so no length is read from them
    // yet.
    auto end = in.find("\r\n\r\n");
    if (end == std::string::npos) return false;
    std::string_view head(in.data(), end);
    // Stays 0 when no Content-Length line is found, and the answer then counts as whole once its
    // headers end.
    std::size_t len = 0;
    for (std::size_t pos = 0; pos < head.size();) {
        auto eol = head.find("\r\n", pos);
        // The last header line has no line break inside head, so npos takes everything that
        // remains.
        std::string_view line = head.substr(pos, eol == std::string_view::npos ? eol : eol - pos);
        // 15 is the length of "content-length:". Asking for a longer line keeps the comparison
        // inside the view and leaves at least one character to parse.
        if (line.size() > 15 && strncasecmp(line.data(), "content-length:", 15) == 0)
            len = std::strtoul(std::string(line.substr(15)).c_str(), nullptr, 10);
        if (eol == std::string_view::npos) break;
        pos = eol + 2;
    }
    // The 4 is the blank line's own bytes: with headers ending at offset 80 and a length of 20,
    // the answer is whole at 104 bytes.
    return in.size() >= end + 4 + len;
}

// Returns the reason an answer is bad, or an empty string for a good one, which finish turns into
// ok. A wrong status is reported by its status line, cut to 40 characters, before any expected
// text is looked for.
std::string verdict(const Conn& c, const Options& o) {
    if (c.in.rfind("HTTP/1.1 200", 0) != 0) {
        return c.in.empty() ? "no answer" : "status: " + c.in.substr(0, std::min<std::size_t>(c.in.find('\r'), 40));
    }
    for (const auto& e : o.expect) {
        if (c.in.find(e) == std::string::npos) return "answer lacks \"" + e + "\"";
    }
    return {};
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string_view a = argv[i];
        if (a == "--host") o.host = argv[i + 1];
        else if (a == "--port") o.port = std::atoi(argv[i + 1]);
        else if (a == "--addr") o.addr = argv[i + 1];
        else if (a == "--requests") o.requests = std::max(1, std::atoi(argv[i + 1]));
        else if (a == "--burst") o.burst = std::max(1, std::atoi(argv[i + 1]));
        else if (a == "--timeout") o.timeout = std::atof(argv[i + 1]);
        else if (a == "--expect") o.expect.emplace_back(argv[i + 1]);
        else if (a == "--tally") {
            std::string t = argv[i + 1];
            // Splits at the first equals sign, so a=b=c gives the name a and the text b=c. An
            // empty name is refused.
            auto eq = t.find('=');
            if (eq == std::string::npos || eq == 0) {
                std::fprintf(stderr, "strovik_bench_capacity: --tally wants NAME=TEXT\n");
                return 2;
            }
            o.tallies.emplace_back(t.substr(0, eq), t.substr(eq + 1));
        }
        else {
            std::fprintf(stderr, "strovik_bench_capacity: unknown option %s\n", argv[i]);
            return 2;
        }
    }
    if (!loopback(o.host) || !loopback(o.addr)) {
        std::fprintf(stderr, "strovik_bench_capacity: loopback addresses only\n");
        return 2;
    }
    // The request goes out with plain write, so a peer that has already closed would otherwise
    // kill the process with a signal instead of returning an error.
    std::signal(SIGPIPE, SIG_IGN);
    // Every open connection holds a descriptor, so the soft limit is raised to the hard one, as
    // far as a process may go without privileges.
    rlimit rl{};
    if (getrlimit(RLIMIT_NOFILE, &rl) == 0) {
        rl.rlim_cur = rl.rlim_max;
        setrlimit(RLIMIT_NOFILE, &rl);
    }

    // With the default address the body is 34 bytes, 23 before the address, 9 for it and 2 after.
    // Body and request are built once and shared by all connections.
    const std::string body = R"({"type":"java","addr":")" + o.addr + R"("})";
    const std::string request = "POST /mc/status HTTP/1.1\r\nHost: " + o.host + ":" + std::to_string(o.port) +
                                "\r\nContent-Type: application/json\r\nContent-Length: " +
                                std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<std::uint16_t>(o.port));
    if (inet_pton(AF_INET, o.host.c_str(), &sa.sin_addr) != 1) return 2;

    int ep = epoll_create1(EPOLL_CLOEXEC);
    std::vector<Conn> conns(static_cast<std::size_t>(o.requests));
    std::size_t next = 0, pendingConnects = 0, inflight = 0, maxInflight = 0, finished = 0;
    std::string firstFailure;
    std::vector<std::size_t> tallied(o.tallies.size(), 0);
    const auto t0 = Clock::now();
    // One deadline for the whole run, counted from the first connect, not a limit for each
    // request.
    const auto giveUp = t0 + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(o.timeout));
    Clock::time_point lastSent = t0;

    // The one way a started connection ends inside the loop. It reads the old state to lower the
    // right counter, so the state may become done only after that and after the failure text is
    // chosen.
    auto finish = [&](Conn& c, bool answered) {
        if (c.state == State::reading) --inflight;
        if (c.state == State::connecting) --pendingConnects;
        if (answered) {
            c.ms = std::chrono::duration<double, std::milli>(Clock::now() - c.sent).count();
            for (std::size_t t = 0; t < o.tallies.size(); ++t)
                if (c.in.find(o.tallies[t].second) != std::string::npos) ++tallied[t];
            std::string why = verdict(c, o);
            c.ok = why.empty();
            if (!c.ok && firstFailure.empty()) firstFailure = why;
        } else if (firstFailure.empty()) {
            // errno has to be read before close below, which may overwrite it.
            firstFailure = c.state == State::connecting ? "connect failed: " + std::string(std::strerror(errno))
                                                        : "connection ended: " + std::string(std::strerror(errno));
        }
        c.state = State::done;
        c.in.clear();
        c.in.shrink_to_fit();
        if (c.fd >= 0) close(c.fd);
        c.fd = -1;
        ++finished;
    };

    // Tops the pending connects up to the burst. A connect that fails at once gives its place back
    // through finish, so the loop simply moves on to the next request.
    auto startMore = [&] {
        while (next < conns.size() && pendingConnects < static_cast<std::size_t>(o.burst)) {
            Conn& c = conns[next];
            epoll_event ev{};
            // Events carry the index into conns, not the descriptor. The vector is never resized,
            // so references into it stay good.
            ev.data.u64 = next++;
            ++pendingConnects;
            c.fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            if (c.fd < 0) {
                finish(c, false);
                continue;
            }
            int one = 1;
            setsockopt(c.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            // EINPROGRESS is the usual result of a non-blocking connect. One that succeeds at once
            // takes the same path and waits for writability.
            if (connect(c.fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) < 0 && errno != EINPROGRESS) {
                finish(c, false);
                continue;
            }
            ev.events = EPOLLOUT;
            epoll_ctl(ep, EPOLL_CTL_ADD, c.fd, &ev);
        }
    };

    startMore();
    std::vector<epoll_event> events(1024);
    while (finished < conns.size() && Clock::now() < giveUp) {
        // Waits at most 100 ms, so the deadline is checked even when no socket has anything to
        // report.
        int n = epoll_wait(ep, events.data(), static_cast<int>(events.size()), 100);
        for (int i = 0; i < n; ++i) {
            Conn& c = conns[events[i].data.u64];
            if (c.state == State::connecting) {
                // Writability only says the connect has ended; SO_ERROR says how. The result is
                // copied to errno because finish takes its text from there.
                int err = 0;
                socklen_t len = sizeof err;
                getsockopt(c.fd, SOL_SOCKET, SO_ERROR, &err, &len);
                if (err != 0) {
                    errno = err;
                    finish(c, false);
                    continue;
                }
                // Timed from before the write, so a preemption right after it
                // cannot shorten the measured time. A fresh socket's send
                // buffer takes the small request whole.
                c.sent = lastSent = Clock::now();
                if (write(c.fd, request.data(), request.size()) != static_cast<ssize_t>(request.size())) {
                    finish(c, false);
                    continue;
                }
                // State and both counters change together, so a later finish lowers inflight and
                // not pendingConnects.
                c.state = State::reading;
                --pendingConnects;
                maxInflight = std::max(maxInflight, ++inflight);
                // Interest moves from writing to reading: the set is level-triggered, and an idle
                // connected socket would report itself writable on every wait.
                epoll_event ev{};
                ev.events = EPOLLIN;
                ev.data.u64 = events[i].data.u64;
                epoll_ctl(ep, EPOLL_CTL_MOD, c.fd, &ev);
                continue;
            }
            if (c.state != State::reading) continue;
            char buf[8192];
            // Reads until the answer is whole, the socket is drained or the connection ends,
            // testing for completeness after each piece.
            for (;;) {
                ssize_t r = read(c.fd, buf, sizeof buf);
                if (r > 0) {
                    c.in.append(buf, static_cast<std::size_t>(r));
                    if (complete(c.in)) {
                        finish(c, true);
                        break;
                    }
                    continue;
                }
                if (r < 0 && errno == EAGAIN) break;
                finish(c, !c.in.empty() && complete(c.in));
                break;
            }
        }
        // Connects settled in this batch have freed places under the burst, and this call fills
        // them. Without it the run would stall after the first burst.
        startMore();
    }

    std::vector<double> times;
    std::size_t ok = 0;
    for (auto& c : conns) {
        // The deadline passed first. This covers requests still waiting and those never started,
        // which have no descriptor to close.
        if (c.state != State::done) {
            if (firstFailure.empty()) firstFailure = "no answer within the time limit";
            if (c.fd >= 0) close(c.fd);
            continue;
        }
        // Times come from good answers only, so failures do not shift the percentiles.
        if (!c.ok) continue;
        ++ok;
        times.push_back(c.ms);
    }
    // Minimum and maximum are taken from the two ends, which needs ascending order.
    std::sort(times.begin(), times.end());
    std::printf("requests=%d\nok=%zu\nfailed=%zu\nmin_ms=%.1f\np50_ms=%.1f\np99_ms=%.1f\nmax_ms=%.1f\n", o.requests, ok,
                conns.size() - ok, times.empty() ? 0.0 : times.front(), percentile(times, 50), percentile(times, 99),
                times.empty() ? 0.0 : times.back());
    // lastSent begins equal to t0, so the ramp is 0 when no connection got as far as writing.
    std::printf("ramp_ms=%.1f\nmax_inflight=%zu\n", std::chrono::duration<double, std::milli>(lastSent - t0).count(),
                maxInflight);
    if (!firstFailure.empty()) std::printf("first_failure=%s\n", firstFailure.c_str());
    for (std::size_t t = 0; t < o.tallies.size(); ++t)
        std::printf("tally_%s=%zu\n", o.tallies[t].first.c_str(), tallied[t]);
    // One failed or unanswered request is enough for exit status 1; 2 is kept for bad arguments.
    return ok == conns.size() ? 0 : 1;
}
