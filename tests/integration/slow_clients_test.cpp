// Clients that hold connections: hundreds of requests whose headers or
// bodies trickle in one byte at a time are cut at their time-outs while
// ordinary requests keep being answered, and connections beyond the
// configured limit are closed at once instead of being left to hang.
#include "hostile_peers.hpp"
#include "service_fixture.hpp"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

namespace strovik::test {
namespace {

using std::chrono::milliseconds;
using SteadyClock = std::chrono::steady_clock;

// One connection that sends its request a byte at a time, forever unless cut.
struct Trickle {
    int fd = -1;
    std::string prefix;  // sent first, a byte per tick
    std::size_t sent = 0;
    bool cut = false;
    std::string received;

    char nextByte() {
        char b = sent < prefix.size() ? prefix[sent] : 'a';
        ++sent;
        return b;
    }
};

// Reads whatever is there; true when the service has closed the connection.
bool drain(Trickle& t) {
    char buf[1024];
    for (;;) {
        ssize_t n = ::recv(t.fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n > 0) {
            t.received.append(buf, static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return false;
        if (n < 0 && errno == EINTR) continue;
        return true;  // end of stream or reset
    }
}

// Normal requests answered, out of those tried.
struct Traffic {
    std::atomic<int> tried{0};
    std::atomic<int> answered{0};
};

void normalTraffic(unsigned short port, const std::atomic<bool>& stop, Traffic& t) {
    const std::string notFound = "GET /nothing-here HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n";
    const std::string badJson = statusRequestBytes("{");
    for (int i = 0; !stop; ++i) {
        bool get = i % 2 == 0;
        ++t.tried;
        auto r = parseResponse(exchangeWith("127.0.0.1", port, get ? notFound : badJson, milliseconds(30000)));
        if (get ? r.status == 404 && r.body == "404 page not found\n" : r.status == 400 && r.body == "invalid json\n")
            ++t.answered;
        std::this_thread::sleep_for(milliseconds(20));
    }
}

TEST(SlowClients, TricklingRequestsAreCutWhileOthersAreServed) {
    Config cfg;
    cfg.headerTimeoutSeconds = 1;
    cfg.bodyTimeoutSeconds = 2;
    cfg.dnsServer = "127.0.0.1";
    cfg.dnsPort = "1";
    ServiceFixture svc(cfg);

    constexpr int kEach = 300;
    std::vector<Trickle> slow;
    slow.reserve(2 * kEach);
    for (int i = 0; i < 2 * kEach; ++i) {
        Trickle t;
        t.fd = connectTo("127.0.0.1", svc.port());
        ASSERT_GE(t.fd, 0) << "connection " << i;
        if (i % 2 == 0) {
            // A header that never ends.
            t.prefix = "GET /nothing-here HTTP/1.1\r\nHost: t\r\nX-Slow: ";
        } else {
            // A whole header, then a body that never completes.
            const std::string head = "POST /mc/status HTTP/1.1\r\nHost: t\r\nContent-Length: 60000\r\n\r\n";
            ASSERT_EQ(::send(t.fd, head.data(), head.size(), MSG_NOSIGNAL), static_cast<ssize_t>(head.size()));
        }
        slow.push_back(std::move(t));
    }

    std::atomic<bool> stop{false};
    Traffic traffic;
    std::thread others([&] { normalTraffic(svc.port(), stop, traffic); });

    // A byte per connection every 100 ms, until the service has cut every
    // one of them (bounded generously: the time-outs are 1 and 2 seconds).
    const auto until = SteadyClock::now() + std::chrono::seconds(90);
    int open = static_cast<int>(slow.size());
    while (open > 0 && SteadyClock::now() < until) {
        for (auto& t : slow) {
            if (t.cut) continue;
            // Whatever the service sent is read before the next byte goes out.
            bool closed = drain(t);
            if (!closed) {
                char b = t.nextByte();
                ssize_t n = ::send(t.fd, &b, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
                closed = n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR;
            }
            if (closed) {
                t.cut = true;
                --open;
            }
        }
        std::this_thread::sleep_for(milliseconds(100));
    }
    stop = true;
    others.join();

    int headersCut = 0, bodiesCut = 0;
    for (std::size_t i = 0; i < slow.size(); ++i) {
        (i % 2 == 0 ? headersCut : bodiesCut) += slow[i].cut;
        ::close(slow[i].fd);
    }
    EXPECT_EQ(headersCut, kEach);
    EXPECT_EQ(bodiesCut, kEach);
    EXPECT_GT(traffic.tried.load(), 0);
    EXPECT_EQ(traffic.answered.load(), traffic.tried.load());

    // Nothing is left behind on the service's side.
    for (int i = 0; i < 400 && svc.server().openConnections() > 0; ++i) std::this_thread::sleep_for(milliseconds(25));
    EXPECT_EQ(svc.server().openConnections(), 0u);
}

// Sends the head, then body chunks until the service answers or 4 MB have
// gone out; returns everything the service sent.
std::string sendOversized(unsigned short port, const std::string& head, const std::string& chunk) {
    int fd = connectTo("127.0.0.1", port);
    if (fd < 0) return {};
    std::string got;
    auto readable = [&](int ms) {
        pollfd p{fd, POLLIN, 0};
        return ::poll(&p, 1, ms) == 1;
    };
    bool ok = ::send(fd, head.data(), head.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(head.size());
    for (std::size_t sent = 0; ok && !chunk.empty() && sent < 4u * 1024 * 1024 && !readable(0); sent += chunk.size())
        ok = ::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(chunk.size());
    // The answer, then the end of the connection.
    char buf[4096];
    while (readable(15000)) {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        got.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return got;
}

TEST(SlowClients, OversizedBodiesAreRefusedWithoutBeingKept) {
    Config cfg;
    cfg.dnsServer = "127.0.0.1";
    cfg.dnsPort = "1";
    ServiceFixture svc(cfg);
    const std::size_t before = residentBytes();

    std::string chunked(8192, 'x');
    chunked = "2000\r\n" + chunked + "\r\n";
    struct Case {
        std::string name;
        std::string head;
        std::string chunk;
    };
    const Case cases[] = {
        {"declares a gigabyte and sends nothing",
         "POST /mc/status HTTP/1.1\r\nHost: t\r\nContent-Length: 1000000000\r\n\r\n", ""},
        {"declares a gigabyte and sends it",
         "POST /mc/status HTTP/1.1\r\nHost: t\r\nContent-Length: 1000000000\r\n\r\n", std::string(8192, 'x')},
        {"chunks past the limit", "POST /mc/status HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n",
         chunked},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<ParsedResponse> answers(16);
        parallelFor(16, 8, [&](int i) {
            answers[static_cast<std::size_t>(i)] = parseResponse(sendOversized(svc.port(), c.head, c.chunk));
        });
        for (const auto& r : answers) {
            EXPECT_EQ(r.status, 400);
            EXPECT_EQ(r.body, "invalid json\n");
        }
    }
    std::size_t after = residentBytes();
    EXPECT_LT(after, before + 200u * 1024 * 1024) << "resident set grew from " << before << " to " << after;
}

// True when the service closes the connection within `within` without being sent anything.
bool closedByService(int fd, milliseconds within) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(within.count())) != 1) return false;
    char b;
    ssize_t n = ::recv(fd, &b, 1, MSG_DONTWAIT);
    return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
}

TEST(SlowClients, ConnectionsBeyondTheLimitAreClosedAtOnce) {
    Config cfg;
    cfg.maxConnections = 50;
    cfg.headerTimeoutSeconds = 120;  // the held connections must outlast the test
    cfg.dnsServer = "127.0.0.1";
    cfg.dnsPort = "1";
    ServiceFixture svc(cfg);

    std::vector<int> held;
    for (int i = 0; i < 50; ++i) {
        int fd = connectTo("127.0.0.1", svc.port());
        ASSERT_GE(fd, 0);
        held.push_back(fd);
    }
    for (int i = 0; i < 400 && svc.server().openConnections() < 50; ++i) std::this_thread::sleep_for(milliseconds(25));
    ASSERT_EQ(svc.server().openConnections(), 50u);

    int closedAtOnce = 0;
    for (int i = 0; i < 20; ++i) {
        int fd = connectTo("127.0.0.1", svc.port());
        ASSERT_GE(fd, 0);
        closedAtOnce += closedByService(fd, milliseconds(15000));
        ::close(fd);
    }
    EXPECT_EQ(closedAtOnce, 20);

    // The connections within the limit are untouched.
    int stillOpen = 0;
    for (int fd : held) {
        pollfd p{fd, POLLIN, 0};
        stillOpen += ::poll(&p, 1, 0) == 0;
    }
    EXPECT_EQ(stillOpen, 50);

    // Room made is room to serve again.
    for (int i = 0; i < 10; ++i) ::close(held[static_cast<std::size_t>(i)]);
    for (int i = 0; i < 400 && svc.server().openConnections() > 40; ++i) std::this_thread::sleep_for(milliseconds(25));
    auto r = parseResponse(exchangeWith("127.0.0.1", svc.port(),
                                        "GET /nothing-here HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n",
                                        milliseconds(15000)));
    EXPECT_EQ(r.status, 404);
    for (std::size_t i = 10; i < held.size(); ++i) ::close(held[i]);
    // The service sees every close before it stops: a session still waiting
    // when the fixture goes would outlive the server it counts itself in.
    for (int i = 0; i < 400 && svc.server().openConnections() > 0; ++i) std::this_thread::sleep_for(milliseconds(25));
    EXPECT_EQ(svc.server().openConnections(), 0u);
}

}  // namespace
}  // namespace strovik::test
