// Fast fake game servers for the load benchmarks, on loopback only: on the
// live address a Java Edition status responder (25565), a Bedrock Edition pong
// responder (udp 19132) and a port-80 listener; on the silent address TCP
// listeners on 80 and 25565 that accept and never answer, and a UDP port
// 19132 that swallows every datagram; on the big address (when given) the
// live address's responders, but with a Java Edition reply of about 4 MiB, a
// valid status document just under the client's packet ceiling. Plain epoll,
// one loop per thread, each with its own SO_REUSEPORT sockets, so the fakes
// are never the bottleneck.
//
//   strovik_bench_fakes --live 127.0.9.1 --silent 127.0.9.2 [--big 127.0.9.3] [--icon 127.0.9.4] [--threads 1]
//
// Prints "ready" on stdout once every socket is bound; runs until killed.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

// A typical small status document: coloured MOTD components, a player
// sample, a version. No favicon, so the service's icon store stays idle.
constexpr std::string_view kStatusJson =
    R"({"version":{"name":"Paper 1.21.1","protocol":767},)"
    R"("players":{"max":500,"online":123,"sample":[)"
    R"({"name":"player_one","id":"4566e69f-c907-48ee-8d71-d7ba5aa00d20"},)"
    R"({"name":"player_two","id":"4566e69f-c907-48ee-8d71-d7ba5aa00d21"}]},)"
    R"("description":{"text":"","extra":[{"text":"Welcome to ","color":"gray"},)"
    R"({"text":"Strovik","color":"gold","bold":true},{"text":" Bench\n","color":"gray"},)"
    R"({"text":"Survival & <Skyblock>","color":"aqua"}]},"enforcesSecureChat":true})";

constexpr std::string_view kBedrockId =
    "MCPE;\xc2\xa7" "aStrovik bench;712;1.21.0;3;20;1234567890123;Bench;Survival;1;19132;19133;";

constexpr unsigned char kMagic[16] = {0x00, 0xFF, 0xFF, 0x00, 0xFE, 0xFE, 0xFE, 0xFE,
                                      0xFD, 0xFD, 0xFD, 0xFD, 0x12, 0x34, 0x56, 0x78};

void appendVarInt(std::string& out, std::uint32_t v) {
    do {
        unsigned char b = v & 0x7F;
        v >>= 7;
        if (v) b |= 0x80;
        out.push_back(static_cast<char>(b));
    } while (v);
}

std::string statusPacket(std::string_view json) {
    std::string body;
    appendVarInt(body, 0);
    appendVarInt(body, static_cast<std::uint32_t>(json.size()));
    body.append(json);
    std::string packet;
    appendVarInt(packet, static_cast<std::uint32_t>(body.size()));
    return packet + body;
}

// The small status document with a favicon (a 1x1 PNG), always the same: a
// check of this host also asks the icon store whether it holds the image.
std::string iconStatusJson() {
    std::string json(kStatusJson.substr(0, kStatusJson.size() - 1));
    json.append(R"(,"favicon":"data:image/png;base64,)"
                R"(iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg=="})");
    return json;
}

// The status document with a favicon text that brings the packet to just
// under 4 MiB, the most the service's Java client accepts.
std::string bigStatusJson() {
    constexpr std::size_t kTarget = 4 * 1024 * 1024 - 64;
    std::string json(kStatusJson.substr(0, kStatusJson.size() - 1));
    json.append(R"(,"favicon":"data:image/png;base64,)");
    json.append(kTarget - json.size() - 2, 'A');
    json.append(R"("})");
    return json;
}

// Length of one framed packet at the start of `buf`, or 0 when incomplete.
// A malformed prefix counts as a whole buffer, so a broken client is simply answered.
std::size_t framedLength(std::string_view buf) {
    std::uint32_t len = 0;
    for (std::size_t i = 0; i < buf.size() && i < 5; ++i) {
        auto b = static_cast<unsigned char>(buf[i]);
        len |= static_cast<std::uint32_t>(b & 0x7F) << (7 * i);
        if (!(b & 0x80)) {
            std::size_t total = i + 1 + len;
            return total <= buf.size() ? total : 0;
        }
    }
    return buf.size() >= 5 ? buf.size() : 0;
}

[[noreturn]] void die(const std::string& what) {
    std::fprintf(stderr, "strovik_bench_fakes: %s: %s\n", what.c_str(), std::strerror(errno));
    std::exit(1);
}

enum class Kind { httpAccept, javaAccept, iconAccept, bigAccept, holdAccept, java, big, hold, pongUdp, sinkUdp };

struct Handler {
    Kind kind;
    int fd;
    std::string in;  // Java: bytes of the request so far
    bool answered = false;
    std::size_t sent = 0;  // big: bytes of the reply written so far
    const std::string* reply = nullptr;  // Java: the status packet it answers
};

int boundSocket(int type, const std::string& addr, std::uint16_t port) {
    int fd = ::socket(AF_INET, type | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) die("socket");
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    if (::inet_pton(AF_INET, addr.c_str(), &sa.sin_addr) != 1) die("address " + addr);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) < 0) die("bind " + addr + ":" + std::to_string(port));
    if (type == SOCK_STREAM && ::listen(fd, 65535) < 0) die("listen");
    if (type == SOCK_DGRAM) {
        int sz = 4 << 20;
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &sz, sizeof sz);
        ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sz, sizeof sz);
    }
    return fd;
}

class Loop {
public:
    Loop(const std::string& live, const std::string& silent, const std::string& big, const std::string& icon,
         const std::string& bigPacket)
        : packet_(statusPacket(kStatusJson)), iconPacket_(statusPacket(iconStatusJson())), bigPacket_(bigPacket) {
        ep_ = ::epoll_create1(EPOLL_CLOEXEC);
        if (ep_ < 0) die("epoll_create1");
        add(new Handler{Kind::httpAccept, boundSocket(SOCK_STREAM, live, 80), {}}, EPOLLIN);
        add(new Handler{Kind::javaAccept, boundSocket(SOCK_STREAM, live, 25565), {}}, EPOLLIN);
        add(new Handler{Kind::pongUdp, boundSocket(SOCK_DGRAM, live, 19132), {}}, EPOLLIN);
        add(new Handler{Kind::holdAccept, boundSocket(SOCK_STREAM, silent, 80), {}}, EPOLLIN);
        add(new Handler{Kind::holdAccept, boundSocket(SOCK_STREAM, silent, 25565), {}}, EPOLLIN);
        add(new Handler{Kind::sinkUdp, boundSocket(SOCK_DGRAM, silent, 19132), {}}, EPOLLIN);
        if (!big.empty()) {
            add(new Handler{Kind::httpAccept, boundSocket(SOCK_STREAM, big, 80), {}}, EPOLLIN);
            add(new Handler{Kind::bigAccept, boundSocket(SOCK_STREAM, big, 25565), {}}, EPOLLIN);
            add(new Handler{Kind::pongUdp, boundSocket(SOCK_DGRAM, big, 19132), {}}, EPOLLIN);
        }
        if (!icon.empty()) {
            add(new Handler{Kind::httpAccept, boundSocket(SOCK_STREAM, icon, 80), {}}, EPOLLIN);
            add(new Handler{Kind::iconAccept, boundSocket(SOCK_STREAM, icon, 25565), {}}, EPOLLIN);
            add(new Handler{Kind::pongUdp, boundSocket(SOCK_DGRAM, icon, 19132), {}}, EPOLLIN);
        }
    }

    void run() {
        std::vector<epoll_event> events(256);
        for (;;) {
            int n = ::epoll_wait(ep_, events.data(), static_cast<int>(events.size()), -1);
            if (n < 0) {
                if (errno == EINTR) continue;
                die("epoll_wait");
            }
            for (int i = 0; i < n; ++i) dispatch(static_cast<Handler*>(events[i].data.ptr));
        }
    }

private:
    void add(Handler* h, std::uint32_t events) {
        epoll_event ev{};
        ev.events = events;
        ev.data.ptr = h;
        if (::epoll_ctl(ep_, EPOLL_CTL_ADD, h->fd, &ev) < 0) die("epoll_ctl");
    }

    void drop(Handler* h) {
        ::close(h->fd);  // also leaves the epoll set
        delete h;
    }

    void dispatch(Handler* h) {
        switch (h->kind) {
            case Kind::httpAccept: acceptAll(h->fd, std::nullopt); break;
            case Kind::javaAccept: acceptAll(h->fd, Kind::java, &packet_); break;
            case Kind::iconAccept: acceptAll(h->fd, Kind::java, &iconPacket_); break;
            case Kind::bigAccept: acceptAll(h->fd, Kind::big); break;
            case Kind::holdAccept: acceptAll(h->fd, Kind::hold); break;
            case Kind::java: java(h); break;
            case Kind::big: big(h); break;
            case Kind::hold: hold(h); break;
            case Kind::pongUdp: pong(h->fd); break;
            case Kind::sinkUdp: sink(h->fd); break;
        }
    }

    void acceptAll(int lfd, std::optional<Kind> keep, const std::string* reply = nullptr) {
        for (;;) {
            int fd = ::accept4(lfd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (fd < 0) return;  // EAGAIN, or out of descriptors: try again on the next wake-up
            if (!keep) {
                ::close(fd);  // the port-80 probe only needs the handshake
                continue;
            }
            if (*keep == Kind::big) {
                // A small send buffer: thousands of 4 MiB replies must not
                // all sit in the kernel at once.
                int sz = 256 * 1024;
                ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sz, sizeof sz);
            }
            add(new Handler{*keep, fd, {}, false, 0, reply}, EPOLLIN | EPOLLRDHUP);
        }
    }

    // Reads the request like java(), then writes the big reply as the
    // socket takes it, and waits for the client to leave.
    void big(Handler* h) {
        char buf[2048];
        for (;;) {
            ssize_t n = ::read(h->fd, buf, sizeof buf);
            if (n == 0) return drop(h);
            if (n < 0) {
                if (errno == EAGAIN) break;
                return drop(h);
            }
            if (!h->answered) h->in.append(buf, static_cast<std::size_t>(n));
        }
        if (!h->answered) {
            std::string_view in(h->in);
            std::size_t first = framedLength(in);
            if (first == 0 || framedLength(in.substr(first)) == 0) return;
            h->answered = true;
            h->in.clear();
            h->in.shrink_to_fit();
        }
        while (h->sent < bigPacket_.size()) {
            ssize_t w = ::write(h->fd, bigPacket_.data() + h->sent, bigPacket_.size() - h->sent);
            if (w < 0) {
                if (errno == EAGAIN) break;
                return drop(h);
            }
            h->sent += static_cast<std::size_t>(w);
        }
        epoll_event ev{};
        ev.events = h->sent < bigPacket_.size() ? (EPOLLIN | EPOLLOUT | EPOLLRDHUP) : (EPOLLIN | EPOLLRDHUP);
        ev.data.ptr = h;
        ::epoll_ctl(ep_, EPOLL_CTL_MOD, h->fd, &ev);
    }

    // Waits for the handshake and the status request, answers once, then
    // waits for the client to leave.
    void java(Handler* h) {
        char buf[2048];
        for (;;) {
            ssize_t n = ::read(h->fd, buf, sizeof buf);
            if (n == 0) return drop(h);
            if (n < 0) {
                if (errno == EAGAIN) break;
                return drop(h);
            }
            if (!h->answered) h->in.append(buf, static_cast<std::size_t>(n));
        }
        if (h->answered) return;
        std::string_view in(h->in);
        std::size_t first = framedLength(in);
        if (first == 0 || framedLength(in.substr(first)) == 0) return;
        h->answered = true;
        h->in.clear();
        h->in.shrink_to_fit();
        // The reply fits the socket buffer of a fresh connection in one write.
        if (::write(h->fd, h->reply->data(), h->reply->size()) < 0) drop(h);
    }

    void hold(Handler* h) {
        char buf[512];
        for (;;) {
            ssize_t n = ::read(h->fd, buf, sizeof buf);
            if (n == 0) return drop(h);
            if (n < 0) {
                if (errno == EAGAIN) return;
                return drop(h);
            }
        }
    }

    void pong(int fd) {
        constexpr int kBatch = 64;
        static thread_local unsigned char in[kBatch][64];
        static thread_local unsigned char out[kBatch][256];
        static thread_local sockaddr_in from[kBatch];
        mmsghdr msgs[kBatch];
        iovec iovs[kBatch];
        for (;;) {
            for (int i = 0; i < kBatch; ++i) {
                iovs[i] = {in[i], sizeof in[i]};
                msgs[i] = {};
                msgs[i].msg_hdr.msg_iov = &iovs[i];
                msgs[i].msg_hdr.msg_iovlen = 1;
                msgs[i].msg_hdr.msg_name = &from[i];
                msgs[i].msg_hdr.msg_namelen = sizeof from[i];
            }
            int n = ::recvmmsg(fd, msgs, kBatch, MSG_DONTWAIT, nullptr);
            if (n <= 0) return;
            int replies = 0;
            mmsghdr outs[kBatch];
            iovec oiovs[kBatch];
            for (int i = 0; i < n; ++i) {
                if (msgs[i].msg_len < 9 || in[i][0] != 0x01) continue;
                unsigned char* p = out[replies];
                std::size_t len = 0;
                p[len++] = 0x1C;
                std::memcpy(p + len, in[i] + 1, 8);  // echoed time
                len += 8;
                std::memcpy(p + len, "STROVIKB", 8);  // server GUID
                len += 8;
                std::memcpy(p + len, kMagic, 16);
                len += 16;
                p[len++] = static_cast<unsigned char>(kBedrockId.size() >> 8);
                p[len++] = static_cast<unsigned char>(kBedrockId.size() & 0xFF);
                std::memcpy(p + len, kBedrockId.data(), kBedrockId.size());
                len += kBedrockId.size();
                oiovs[replies] = {p, len};
                outs[replies] = {};
                outs[replies].msg_hdr.msg_iov = &oiovs[replies];
                outs[replies].msg_hdr.msg_iovlen = 1;
                outs[replies].msg_hdr.msg_name = &from[i];
                outs[replies].msg_hdr.msg_namelen = msgs[i].msg_hdr.msg_namelen;
                ++replies;
            }
            if (replies > 0) ::sendmmsg(fd, outs, static_cast<unsigned>(replies), MSG_DONTWAIT);
        }
    }

    void sink(int fd) {
        char buf[256];
        while (::recv(fd, buf, sizeof buf, MSG_DONTWAIT) >= 0) {
        }
    }

    int ep_;
    const std::string packet_;
    const std::string iconPacket_;
    const std::string& bigPacket_;
};

}  // namespace

int main(int argc, char** argv) {
    std::string live = "127.0.9.1", silent = "127.0.9.2", big, icon;
    int threads = 1;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string_view a = argv[i];
        if (a == "--live") live = argv[i + 1];
        else if (a == "--silent") silent = argv[i + 1];
        else if (a == "--big") big = argv[i + 1];
        else if (a == "--icon") icon = argv[i + 1];
        else if (a == "--threads") threads = std::max(1, std::atoi(argv[i + 1]));
        else {
            std::fprintf(stderr, "usage: %s [--live IP] [--silent IP] [--big IP] [--icon IP] [--threads N]\n", argv[0]);
            return 2;
        }
    }
    if (live.rfind("127.", 0) != 0 || silent.rfind("127.", 0) != 0 || (!big.empty() && big.rfind("127.", 0) != 0) ||
        (!icon.empty() && icon.rfind("127.", 0) != 0)) {
        std::fprintf(stderr, "strovik_bench_fakes: loopback addresses only\n");
        return 2;
    }
    std::signal(SIGPIPE, SIG_IGN);
    rlimit rl{};
    if (::getrlimit(RLIMIT_NOFILE, &rl) == 0) {
        rl.rlim_cur = rl.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &rl);
    }
    std::vector<Loop*> loops;
    const std::string bigPacket = big.empty() ? std::string() : statusPacket(bigStatusJson());
    for (int i = 0; i < threads; ++i) loops.push_back(new Loop(live, silent, big, icon, bigPacket));
    std::printf("ready\n");
    std::fflush(stdout);
    std::vector<std::thread> workers;
    for (int i = 1; i < threads; ++i) workers.emplace_back([l = loops[i]] { l->run(); });
    loops[0]->run();
}
