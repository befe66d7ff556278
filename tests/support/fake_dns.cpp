/*
 * Answers DNS queries on loopback from a script supplied by the test, and builds the reply bytes
 * for it. One background thread runs the io_context: the UDP and TCP loops receive a message,
 * parseQuery() decodes it, the query is recorded, and the script's messages go out after their
 * delays. The recorded queries are shared with the test's thread under a mutex. DnsReplyBuilder
 * gathers encoded answers, and bytes() puts the header and question in front of them.
 * LoopbackListener is independent of that thread and works with plain sockets that it holds until
 * destruction.
 */
#include "fake_dns.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <cstdio>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace strovik::test {

namespace asio = boost::asio;
using asio::ip::tcp;
using asio::ip::udp;

namespace {

// Errors come back as the first tuple element instead of being thrown, so each loop can decide
// whether to go on or end.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// High byte first, as DNS requires: 0x1234 is appended as 0x12, 0x34. Bits above the lowest 16 are
// dropped.
void put16(std::vector<std::uint8_t>& out, unsigned v) {
    out.push_back(static_cast<std::uint8_t>(v >> 8));
    out.push_back(static_cast<std::uint8_t>(v));
}

// The caller must have checked that two bytes are available at p.
std::uint16_t get16(const std::uint8_t* p) { return static_cast<std::uint16_t>((p[0] << 8) | p[1]); }

// Reads an uncompressed question name into presentation form.
std::optional<std::string> readName(const std::vector<std::uint8_t>& m, std::size_t& pos) {
    std::string out;
    // The cap bounds the loop; a name that has not ended after 128 labels is rejected.
    for (int labels = 0; labels < 128; ++labels) {
        if (pos >= m.size()) return std::nullopt;
        std::size_t len = m[pos++];
        if (len == 0) return out.empty() ? std::string(".") : out;
        // A length above 63 is not a plain label. Compression pointers, whose first byte is 0xC0
        // or more, are refused here too.
        if (len > 63 || pos + len > m.size()) return std::nullopt;
        for (std::size_t i = 0; i < len; ++i) {
            unsigned char c = m[pos + i];
            // A dot or backslash inside a label is escaped so that it cannot be mistaken for a
            // separator. Other bytes outside 0x21 to 0x7e become three decimal digits, so a space
            // (0x20) reads "\032".
            if (c == '.' || c == '\\') {
                out.push_back('\\');
                out.push_back(static_cast<char>(c));
            } else if (c < 0x21 || c > 0x7e) {
                char buf[8];
                std::snprintf(buf, sizeof buf, "\\%03u", c);
                out.append(buf);
            } else {
                out.push_back(static_cast<char>(c));
            }
        }
        out.push_back('.');
        pos += len;
    }
    return std::nullopt;
}

// Decodes the header's id and flags and the first question; the header's counts are not looked at.
// Empty when the message is shorter than the 12-byte header or its question is cut short or
// malformed.
std::optional<FakeDnsQuery> parseQuery(std::vector<std::uint8_t> raw, bool tcp) {
    if (raw.size() < 12) return std::nullopt;
    FakeDnsQuery q;
    q.tcp = tcp;
    q.id = get16(raw.data());
    q.flags = get16(raw.data() + 2);
    std::size_t pos = 12;
    auto name = readName(raw, pos);
    if (!name || pos + 4 > raw.size()) return std::nullopt;
    q.name = std::move(*name);
    q.type = get16(raw.data() + pos);
    q.qclass = get16(raw.data() + pos + 2);
    // Moved last, since the fields above are read from this buffer.
    q.raw = std::move(raw);
    return q;
}

}  // namespace

// The reverse of readName(). The final dot is optional: "mc.test" and "mc.test." both give 2,
// "mc", 4, "test", 0.
std::vector<std::uint8_t> dnsWireName(std::string_view name) {
    std::vector<std::uint8_t> out;
    if (name == "." || name.empty()) {
        out.push_back(0);
        return out;
    }
    std::string label;
    auto flush = [&] {
        out.push_back(static_cast<std::uint8_t>(label.size()));
        out.insert(out.end(), label.begin(), label.end());
        label.clear();
    };
    for (std::size_t i = 0; i < name.size(); ++i) {
        char c = name[i];
        if (c == '\\' && i + 1 < name.size()) {
            // Three digits stand for one byte: "\032" gives 0 * 100 + 3 * 10 + 2 = 32. Any other
            // escaped character is taken literally, so "\." stays inside its label.
            if (i + 3 < name.size() && std::isdigit(static_cast<unsigned char>(name[i + 1])) &&
                std::isdigit(static_cast<unsigned char>(name[i + 2])) &&
                std::isdigit(static_cast<unsigned char>(name[i + 3]))) {
                label.push_back(static_cast<char>((name[i + 1] - '0') * 100 + (name[i + 2] - '0') * 10 +
                                                  (name[i + 3] - '0')));
                // Together with the loop's own increment, this steps over the backslash and all
                // three digits.
                i += 3;
            } else {
                label.push_back(name[++i]);
            }
        } else if (c == '.') {
            flush();
        } else {
            label.push_back(c);
        }
    }
    // Without a final dot the last label is still pending here.
    if (!label.empty()) flush();
    out.push_back(0);
    return out;
}

// The query's class is not copied; the echoed question says IN unless questionClass() changes it.
DnsReplyBuilder::DnsReplyBuilder(const FakeDnsQuery& q) : id_(q.id), qname_(q.name), qtype_(q.type) {}

DnsReplyBuilder::DnsReplyBuilder(std::uint16_t id, std::string qname, std::uint16_t qtype)
    : id_(id), qname_(std::move(qname)), qtype_(qtype) {}

DnsReplyBuilder& DnsReplyBuilder::id(std::uint16_t v) {
    id_ = v;
    return *this;
}

DnsReplyBuilder& DnsReplyBuilder::rcode(int v) {
    rcode_ = v;
    return *this;
}

DnsReplyBuilder& DnsReplyBuilder::truncated(bool v) {
    tc_ = v;
    return *this;
}

// Encodes the record at once, so the order of calls is the order on the wire. Names are written in
// full, without compression, and rdata is taken as it is, which lets a test send malformed data.
DnsReplyBuilder& DnsReplyBuilder::record(std::string_view owner, std::uint16_t type, std::vector<std::uint8_t> rdata) {
    auto name = dnsWireName(owner);
    answers_.insert(answers_.end(), name.begin(), name.end());
    put16(answers_, type);
    put16(answers_, 1);  // IN
    put16(answers_, 0);  // TTL 60
    put16(answers_, 60);
    put16(answers_, static_cast<unsigned>(rdata.size()));
    answers_.insert(answers_.end(), rdata.begin(), rdata.end());
    ++ancount_;
    return *this;
}

DnsReplyBuilder& DnsReplyBuilder::a(std::string_view owner, std::string_view ipv4) {
    // Throws when the text is not an IPv4 address.
    auto bytes = asio::ip::make_address_v4(std::string(ipv4)).to_bytes();
    return record(owner, 1, std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
}

DnsReplyBuilder& DnsReplyBuilder::cname(std::string_view owner, std::string_view target) {
    return record(owner, 5, dnsWireName(target));
}

// Type 33 data holds priority, weight and port, then the target name.
DnsReplyBuilder& DnsReplyBuilder::srv(std::string_view owner, std::uint16_t priority, std::uint16_t weight,
                                      std::uint16_t port, std::string_view target) {
    std::vector<std::uint8_t> rdata;
    put16(rdata, priority);
    put16(rdata, weight);
    put16(rdata, port);
    auto t = dnsWireName(target);
    rdata.insert(rdata.end(), t.begin(), t.end());
    return record(owner, 33, std::move(rdata));
}

DnsReplyBuilder& DnsReplyBuilder::answerCount(std::uint16_t n) {
    // Changes only the number in the header; the records already added stay as they are.
    ancountOverride_ = n;
    return *this;
}

DnsReplyBuilder& DnsReplyBuilder::response(bool v) {
    qr_ = v;
    return *this;
}

DnsReplyBuilder& DnsReplyBuilder::questionClass(std::uint16_t v) {
    qclass_ = v;
    return *this;
}

DnsReplyBuilder& DnsReplyBuilder::noQuestion() {
    question_ = false;
    return *this;
}

// Leaves the builder unchanged, so a script can take the bytes, alter a setting and take them
// again.
std::vector<std::uint8_t> DnsReplyBuilder::bytes() const {
    std::vector<std::uint8_t> out;
    put16(out, id_);
    // QR, opcode 0, RD (and TC when asked); RA; rcode.
    out.push_back(static_cast<std::uint8_t>((qr_ ? 0x80 : 0) | 0x01 | (tc_ ? 0x02 : 0)));
    // The recursion-available bit plus the low four bits of the rcode: rcode 3 (NXDOMAIN) gives
    // 0x83.
    out.push_back(static_cast<std::uint8_t>(0x80 | (rcode_ & 0x0f)));
    put16(out, question_ ? 1 : 0);
    put16(out, ancountOverride_.value_or(ancount_));
    // The authority and additional sections are empty, so both counts are 0.
    put16(out, 0);
    put16(out, 0);
    if (question_) {
        auto q = dnsWireName(qname_);
        out.insert(out.end(), q.begin(), q.end());
        put16(out, qtype_);
        put16(out, qclass_);
    }
    out.insert(out.end(), answers_.begin(), answers_.end());
    return out;
}

struct FakeDnsServer::Impl {
    // Declared before the sockets, which are therefore destroyed before the context they use.
    asio::io_context io;
    udp::socket udpSock{io};
    tcp::acceptor acceptor{io};
    std::string address;
    std::uint16_t port = 0;
    FakeDnsScript script;
    // Guards seen, which the server thread appends to while queries() copies it. Address, port and
    // script are set before the thread starts and need no lock.
    mutable std::mutex mu;
    std::vector<FakeDnsQuery> seen;
    std::thread thread;

    void record(const FakeDnsQuery& q) {
        std::lock_guard lock(mu);
        seen.push_back(q);
    }

    // Takes its arguments by value, because the coroutine outlives the pass of serveUdp() that
    // started it.
    asio::awaitable<void> sendUdp(udp::endpoint peer, std::vector<FakeDnsSend> sends) {
        asio::steady_timer timer(io);
        for (auto& s : sends) {
            // The delay starts when the previous message is done: delays of 50 and 100 ms send at
            // about 50 and 150 ms.
            timer.expires_after(s.delay);
            co_await timer.async_wait(kTuple);
            co_await udpSock.async_send_to(asio::buffer(s.bytes), peer, kTuple);
        }
    }

    asio::awaitable<void> serveUdp() {
        // Large enough for any UDP datagram, so no query is cut off.
        std::array<std::uint8_t, 65536> buf;
        for (;;) {
            udp::endpoint peer;
            auto [ec, n] = co_await udpSock.async_receive_from(asio::buffer(buf), peer, kTuple);
            // A closed or cancelled socket ends the loop; other receive errors are skipped so that
            // one of them does not silence the server.
            if (ec == asio::error::operation_aborted || !udpSock.is_open()) co_return;
            if (ec) continue;
            auto q = parseQuery(std::vector<std::uint8_t>(buf.begin(), buf.begin() + static_cast<long>(n)), false);
            // A message that cannot be decoded gets no reply and does not show up in queries().
            if (!q) continue;
            record(*q);
            // The script runs here, but its delays run in a separate coroutine, so a slow answer
            // does not hold up the next query.
            asio::co_spawn(io, sendUdp(peer, script(*q)), asio::detached);
        }
    }

    // Each TCP message has a two-byte length in front. Queries on one connection are answered in
    // turn, since the delays are awaited here. An empty script result leaves the connection open
    // and silent; returning closes it.
    asio::awaitable<void> serveConn(tcp::socket sock) {
        asio::steady_timer timer(io);
        for (;;) {
            std::array<std::uint8_t, 2> len{};
            auto [ec, n] = co_await asio::async_read(sock, asio::buffer(len), kTuple);
            if (ec) co_return;
            std::vector<std::uint8_t> msg(get16(len.data()));
            auto [ec2, n2] = co_await asio::async_read(sock, asio::buffer(msg), kTuple);
            if (ec2) co_return;
            auto q = parseQuery(std::move(msg), true);
            if (!q) co_return;
            record(*q);
            for (auto& s : script(*q)) {
                timer.expires_after(s.delay);
                co_await timer.async_wait(kTuple);
                std::vector<std::uint8_t> framed;
                put16(framed, static_cast<unsigned>(s.bytes.size()));
                framed.insert(framed.end(), s.bytes.begin(), s.bytes.end());
                auto [wec, wn] = co_await asio::async_write(sock, asio::buffer(framed), kTuple);
                if (wec) co_return;
            }
        }
    }

    asio::awaitable<void> serveTcp() {
        for (;;) {
            auto [ec, sock] = co_await acceptor.async_accept(kTuple);
            if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
            if (ec) continue;
            // One coroutine per connection, so a waiting client does not block the others.
            asio::co_spawn(io, serveConn(std::move(sock)), asio::detached);
        }
    }
};

FakeDnsServer::FakeDnsServer(FakeDnsScript script, std::string address) : impl_(std::make_unique<Impl>()) {
    impl_->address = std::move(address);
    impl_->script = std::move(script);
    auto ip = asio::ip::make_address(impl_->address);
    // One port number for both transports: take a free UDP port and retry
    // when its TCP twin is taken.
    for (int attempt = 0;; ++attempt) {
        boost::system::error_code ec;
        // The new socket is bound before the assignment closes the old one, so a retry cannot be
        // given the port that just failed.
        impl_->udpSock = udp::socket(impl_->io, udp::endpoint(ip, 0));
        impl_->port = impl_->udpSock.local_endpoint().port();
        impl_->acceptor = tcp::acceptor(impl_->io);
        impl_->acceptor.open(ip.is_v4() ? tcp::v4() : tcp::v6());
        // Only this bind reports through ec, because a taken port is expected; failures in the
        // other steps throw.
        impl_->acceptor.bind(tcp::endpoint(ip, impl_->port), ec);
        if (!ec) break;
        if (attempt == 20) throw std::runtime_error("fake DNS server: no free port pair");
    }
    // Listening before the constructor returns lets a client connect straight away.
    impl_->acceptor.listen();
    // Both loops are queued before the thread starts, since run() returns as soon as it has no
    // work.
    asio::co_spawn(impl_->io, impl_->serveUdp(), asio::detached);
    asio::co_spawn(impl_->io, impl_->serveTcp(), asio::detached);
    impl_->thread = std::thread([impl = impl_.get()] { impl->io.run(); });
}

FakeDnsServer::~FakeDnsServer() {
    // Stopping drops replies that are still waiting for their delay. The join must follow before
    // impl_ is freed, because the thread uses it through a raw pointer.
    impl_->io.stop();
    impl_->thread.join();
}

const std::string& FakeDnsServer::address() const { return impl_->address; }

std::uint16_t FakeDnsServer::port() const { return impl_->port; }

// Returns a copy, so the caller can inspect it while further queries arrive.
std::vector<FakeDnsQuery> FakeDnsServer::queries() const {
    std::lock_guard lock(impl_->mu);
    return impl_->seen;
}

namespace {

// Fills a sockaddr for an IPv4 or IPv6 literal.
socklen_t socketAddress(const std::string& address, std::uint16_t port, sockaddr_storage& ss) {
    // Cleared first so that the fields not set below are zero. The returned length is that of the
    // address family used, as bind and connect expect.
    ss = {};
    if (address.find(':') != std::string::npos) {
        auto* sa = reinterpret_cast<sockaddr_in6*>(&ss);
        sa->sin6_family = AF_INET6;
        sa->sin6_port = htons(port);
        ::inet_pton(AF_INET6, address.c_str(), &sa->sin6_addr);
        return sizeof(sockaddr_in6);
    }
    auto* sa = reinterpret_cast<sockaddr_in*>(&ss);
    sa->sin_family = AF_INET;
    sa->sin_port = htons(port);
    ::inet_pton(AF_INET, address.c_str(), &sa->sin_addr);
    return sizeof(sockaddr_in);
}

// Returns a listening descriptor that the caller must close, or -1 with nothing left open.
int listenOn(const std::string& address, std::uint16_t port, int backlog, bool shared) {
    sockaddr_storage ss;
    socklen_t len = socketAddress(address, port, ss);
    int fd = ::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (shared) ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 || ::listen(fd, backlog) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

std::unique_ptr<LoopbackListener> LoopbackListener::open(const std::string& address, std::uint16_t port) {
    int fd = listenOn(address, port, 64, true);
    if (fd < 0) return nullptr;
    std::unique_ptr<LoopbackListener> l(new LoopbackListener());
    l->fds_.push_back(fd);
    return l;
}

std::unique_ptr<LoopbackListener> LoopbackListener::openFull(const std::string& address, std::uint16_t port) {
    // Not shared, so that no other listener on this port can take some of the connections meant to
    // fill the queue. Even with a backlog of 0, Linux lets a connection through, hence the loop
    // below.
    int fd = listenOn(address, port, 0, false);
    if (fd < 0) return nullptr;
    std::unique_ptr<LoopbackListener> l(new LoopbackListener());
    l->fds_.push_back(fd);
    // Connect until an attempt stays unanswered: the queue is full then.
    for (int i = 0; i < 8; ++i) {
        sockaddr_storage ss;
        socklen_t len = socketAddress(address, port, ss);
        // Non-blocking, so connect returns at once and poll measures the wait.
        int c = ::socket(ss.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (c < 0) return nullptr;
        // Stored at once, so that the destructor closes it on the failure returns as well.
        l->fds_.push_back(c);
        ::connect(c, reinterpret_cast<sockaddr*>(&ss), len);
        pollfd p{c, POLLOUT, 0};
        // A completed or refused connection makes poll return 1 and the loop tries again; 0 means
        // 300 ms passed without an answer.
        if (::poll(&p, 1, 300) == 0) return l;
    }
    // All eight attempts got an answer, so the queue never filled.
    return nullptr;
}

LoopbackListener::~LoopbackListener() {
    for (int fd : fds_) ::close(fd);
}

}  // namespace strovik::test
