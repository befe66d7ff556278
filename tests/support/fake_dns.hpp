// A scripted DNS server on loopback (UDP and TCP on one port) for replies a
// real server will not send, a byte-level builder for those replies, and a
// helper that runs one coroutine to its end.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace strovik::test {

// One query as the fake server received it.
struct FakeDnsQuery {
    bool tcp = false;
    std::uint16_t id = 0;
    std::uint16_t flags = 0;
    std::string name;  // presentation form with its final ".", "\." and "\DDD" escapes
    std::uint16_t type = 0;
    std::uint16_t qclass = 0;
    std::vector<std::uint8_t> raw;
};

// One message to send back, after waiting `delay` (counted from the previous
// message of the same answer, or from the query).
struct FakeDnsSend {
    std::vector<std::uint8_t> bytes;
    std::chrono::milliseconds delay{0};
};

// Decides the answer to each query; an empty list means silence. It runs on
// the server's own thread.
using FakeDnsScript = std::function<std::vector<FakeDnsSend>(const FakeDnsQuery&)>;

class FakeDnsServer {
public:
    // Listens on address with one free port for both transports.
    explicit FakeDnsServer(FakeDnsScript script, std::string address = "127.0.3.1");
    ~FakeDnsServer();
    FakeDnsServer(const FakeDnsServer&) = delete;
    FakeDnsServer& operator=(const FakeDnsServer&) = delete;

    const std::string& address() const;
    std::uint16_t port() const;
    std::vector<FakeDnsQuery> queries() const;  // in arrival order

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Domain name in uncompressed wire form from presentation form.
std::vector<std::uint8_t> dnsWireName(std::string_view name);

// Builds a reply byte by byte: header, the question echoed, then answers in
// the order they are added.
class DnsReplyBuilder {
public:
    explicit DnsReplyBuilder(const FakeDnsQuery& q);
    DnsReplyBuilder(std::uint16_t id, std::string qname, std::uint16_t qtype);

    DnsReplyBuilder& id(std::uint16_t v);
    DnsReplyBuilder& rcode(int v);
    DnsReplyBuilder& truncated(bool v = true);
    DnsReplyBuilder& a(std::string_view owner, std::string_view ipv4);
    DnsReplyBuilder& cname(std::string_view owner, std::string_view target);
    DnsReplyBuilder& srv(std::string_view owner, std::uint16_t priority, std::uint16_t weight, std::uint16_t port,
                         std::string_view target);
    DnsReplyBuilder& record(std::string_view owner, std::uint16_t type, std::vector<std::uint8_t> rdata);
    // Sets the answer count by hand (a count that lies about the records).
    DnsReplyBuilder& answerCount(std::uint16_t n);
    // The QR bit (set unless cleared here): clear, the message reads as a query.
    DnsReplyBuilder& response(bool v);
    // The class of the echoed question (IN unless set here).
    DnsReplyBuilder& questionClass(std::uint16_t v);
    // Leaves the question out (question count 0).
    DnsReplyBuilder& noQuestion();

    std::vector<std::uint8_t> bytes() const;

private:
    std::uint16_t id_ = 0;
    int rcode_ = 0;
    bool tc_ = false;
    std::string qname_;
    std::uint16_t qtype_ = 0;
    std::vector<std::uint8_t> answers_;
    std::uint16_t ancount_ = 0;
    std::optional<std::uint16_t> ancountOverride_;
    bool qr_ = true;
    std::uint16_t qclass_ = 1;
    bool question_ = true;
};

// A TCP listener that never accepts: connections complete in the kernel's
// backlog, which is all a port probe needs. SO_REUSEPORT lets parallel test
// processes listen on the same address and port.
class LoopbackListener {
public:
    // Null when the address and port cannot be bound.
    static std::unique_ptr<LoopbackListener> open(const std::string& address, std::uint16_t port);
    // A listener whose accept queue is already full, so that further
    // connection attempts get no answer at all.
    static std::unique_ptr<LoopbackListener> openFull(const std::string& address, std::uint16_t port);
    ~LoopbackListener();
    LoopbackListener(const LoopbackListener&) = delete;
    LoopbackListener& operator=(const LoopbackListener&) = delete;

private:
    LoopbackListener() = default;
    std::vector<int> fds_;
};

// Runs `task` on a fresh io_context until it and everything it started end.
template <class T>
T runTask(boost::asio::awaitable<T> task) {
    boost::asio::io_context io;
    std::optional<T> out;
    std::exception_ptr failure;
    boost::asio::co_spawn(
        io,
        [&]() -> boost::asio::awaitable<void> { out.emplace(co_await std::move(task)); },
        [&](std::exception_ptr e) { failure = e; });
    io.run();
    if (failure) std::rethrow_exception(failure);
    return std::move(*out);
}

}  // namespace strovik::test
