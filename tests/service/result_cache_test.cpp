// The result cache: its bounds and expiry on the structure itself, then the
// service with the cache on against fake Java servers that count their
// connections, so a run that should have been shared or reused shows.
#include "service/result_cache.hpp"

#include "fake_game_servers.hpp"
#include "hostile_peers.hpp"
#include "loopback_client.hpp"
#include "service_fixture.hpp"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

namespace strovik::test {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr const char* kStatusJson =
    R"({"version":{"name":"1.21.4","protocol":769},"players":{"max":20,"online":3},"description":"Cached"})";

ResultCache::Body bodyOf(std::size_t n, char fill = 'x') { return std::make_shared<const std::string>(n, fill); }

// ---- the structure ----

TEST(ResultCacheStore, EntryBoundEvictsInInsertionOrder) {
    ResultCache cache({seconds(60), 3, 1 << 20});
    const auto t0 = Clock::now();
    for (const char* k : {"a", "b", "c"}) cache.store(k, bodyOf(10), t0, t0);
    // Reading an answer does not make it younger: insertion order decides.
    ASSERT_TRUE(cache.find("a", t0));
    cache.store("d", bodyOf(10), t0, t0);
    EXPECT_FALSE(cache.find("a", t0));
    for (const char* k : {"b", "c", "d"}) EXPECT_TRUE(cache.find(k, t0)) << k;
    EXPECT_EQ(cache.entries(), 3u);

    // A key stored again moves to the back and is counted once.
    cache.store("b", bodyOf(10, 'y'), t0, t0);
    cache.store("e", bodyOf(10), t0, t0);
    EXPECT_FALSE(cache.find("c", t0));
    ASSERT_TRUE(cache.find("b", t0));
    EXPECT_EQ(*cache.find("b", t0)->body, std::string(10, 'y'));
    EXPECT_EQ(cache.entries(), 3u);
    EXPECT_EQ(cache.bytes(), 3 * (10 + ResultCache::kEntryOverheadBytes));
}

TEST(ResultCacheStore, ByteBoundCountsBodiesAndOverhead) {
    constexpr std::size_t kBody = 1000;
    constexpr std::size_t kCost = kBody + ResultCache::kEntryOverheadBytes;
    // Room for two answers and most of a third.
    ResultCache cache({seconds(60), 100, 3 * kCost - 1});
    const auto t0 = Clock::now();
    cache.store("a", bodyOf(kBody), t0, t0);
    cache.store("b", bodyOf(kBody), t0, t0);
    EXPECT_EQ(cache.bytes(), 2 * kCost);
    cache.store("c", bodyOf(kBody), t0, t0);
    EXPECT_FALSE(cache.find("a", t0));
    EXPECT_TRUE(cache.find("b", t0));
    EXPECT_TRUE(cache.find("c", t0));
    EXPECT_EQ(cache.bytes(), 2 * kCost);

    // One large answer pushes out as many old ones as it needs.
    cache.store("big", bodyOf(2 * kBody), t0, t0);
    EXPECT_FALSE(cache.find("b", t0));
    EXPECT_TRUE(cache.find("c", t0));
    EXPECT_TRUE(cache.find("big", t0));
    EXPECT_LE(cache.bytes(), 3 * kCost - 1);

    // An answer past the whole bound is not kept, and evicts nothing.
    cache.store("huge", bodyOf(3 * kCost), t0, t0);
    EXPECT_FALSE(cache.find("huge", t0));
    EXPECT_EQ(cache.entries(), 2u);
}

TEST(ResultCacheStore, ExpiredAnswersAreNeverServedAndAreDropped) {
    ResultCache cache({seconds(10), 100, 1 << 20});
    const auto t0 = Clock::now();
    cache.store("old", bodyOf(10), t0, t0);
    cache.store("new", bodyOf(10), t0 + seconds(5), t0 + seconds(5));

    auto hit = cache.find("old", t0 + seconds(10) - milliseconds(1));
    ASSERT_TRUE(hit);
    EXPECT_EQ(std::chrono::duration_cast<seconds>(hit->age).count(), 9);

    // Met when expired: not served, and gone.
    EXPECT_FALSE(cache.find("old", t0 + seconds(10)));
    EXPECT_EQ(cache.entries(), 1u);

    // Storing drops expired answers at the front even when the bounds have room.
    cache.store("later", bodyOf(10), t0 + seconds(16), t0 + seconds(16));
    EXPECT_EQ(cache.entries(), 1u);
    EXPECT_EQ(cache.bytes(), 10 + ResultCache::kEntryOverheadBytes);
}

// ---- the service ----

std::string statusBody(const FakeJavaServer& s) {
    return R"({"type":"java","addr":")" + s.ip().to_string() + ":" + std::to_string(s.port()) + "\"}";
}

// The reply comes late, but within the second a Java read is given.
JavaScript slowReply(milliseconds delay) {
    JavaScript s;
    s.reply = {Segment{javaStatusPacket(kStatusJson), delay}};
    return s;
}

Config cacheConfig(std::int64_t ttlSeconds) {
    Config c;
    c.resultCacheSeconds = ttlSeconds;
    return c;
}

// Reads until the peer closes or `within` passes.
std::string readUntilClose(int fd, milliseconds within = milliseconds(30000)) {
    std::string out;
    const auto until = std::chrono::steady_clock::now() + within;
    char buf[8192];
    while (true) {
        const auto left = std::chrono::duration_cast<milliseconds>(until - std::chrono::steady_clock::now()).count();
        if (left <= 0) break;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left)) <= 0) break;
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
}

// A request sent and not yet read: its answer is collected later.
int sendStatus(unsigned short port, const std::string& body) {
    const int fd = connectTo("127.0.0.1", port);
    if (fd < 0) return fd;
    const std::string bytes = statusRequestBytes(body);
    if (::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(bytes.size())) {
        ::close(fd);
        return -1;
    }
    return fd;
}

template <class Pred>
bool eventually(Pred pred, milliseconds within = milliseconds(10000)) {
    const auto until = std::chrono::steady_clock::now() + within;
    while (!pred()) {
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(milliseconds(10));
    }
    return true;
}

TEST(ResultCacheService, HeadersOnlyWhenTheCacheIsOn) {
    FakeJavaServer java(javaReply(kStatusJson), "127.0.9.1", 0);
    {
        ServiceFixture svc;
        for (int i = 0; i < 2; ++i) {
            auto r = parseResponse(svc.postStatus(statusBody(java)));
            ASSERT_EQ(r.status, 200);
            EXPECT_EQ(r.header("Cache-Control"), "");
            EXPECT_EQ(r.header("Age"), "");
        }
        EXPECT_EQ(java.connections(), 2);
    }
    ServiceFixture svc(cacheConfig(30));
    auto fresh = parseResponse(svc.postStatus(statusBody(java)));
    ASSERT_EQ(fresh.status, 200);
    EXPECT_EQ(fresh.header("Cache-Control"), "max-age=30");
    EXPECT_EQ(fresh.header("Age"), "");
    auto cached = parseResponse(svc.postStatus(statusBody(java)));
    ASSERT_EQ(cached.status, 200);
    EXPECT_EQ(cached.header("Age"), "0");
    EXPECT_EQ(cached.header("Cache-Control"), "max-age=30");
    EXPECT_EQ(cached.body, fresh.body);
    EXPECT_EQ(cached.header("Content-Type"), fresh.header("Content-Type"));
    EXPECT_EQ(java.connections(), 3);
}

TEST(ResultCacheService, ReusedWithinTheTtlAndRunAgainAfter) {
    FakeJavaServer java(javaReply(kStatusJson), "127.0.9.2", 0);
    ServiceFixture svc(cacheConfig(1));
    auto first = parseResponse(svc.postStatus(statusBody(java)));
    ASSERT_EQ(first.status, 200);
    EXPECT_EQ(first.header("Cache-Control"), "max-age=1");
    auto second = parseResponse(svc.postStatus(statusBody(java)));
    EXPECT_EQ(second.body, first.body);
    EXPECT_EQ(java.connections(), 1);

    // The same server asked with another spelling of the request is another answer.
    auto other = parseResponse(svc.postStatus(
        R"({"type":"java","addr":"127.0.9.2","port":)" + std::to_string(java.port()) + "}"));
    ASSERT_EQ(other.status, 200);
    EXPECT_EQ(other.header("Age"), "");
    EXPECT_EQ(java.connections(), 2);

    std::this_thread::sleep_for(milliseconds(1200));
    auto third = parseResponse(svc.postStatus(statusBody(java)));
    ASSERT_EQ(third.status, 200);
    EXPECT_EQ(third.header("Age"), "");
    EXPECT_EQ(java.connections(), 3);
}

TEST(ResultCacheService, EntryBoundEvictsTheOldestAnswer) {
    FakeJavaServer a(javaReply(kStatusJson), "127.0.9.3", 0);
    FakeJavaServer b(javaReply(kStatusJson), "127.0.9.4", 0);
    Config cfg = cacheConfig(60);
    cfg.resultCacheMaxEntries = 1;
    ServiceFixture svc(cfg);
    for (const FakeJavaServer* s : {&a, &b, &b, &a}) ASSERT_EQ(parseResponse(svc.postStatus(statusBody(*s))).status, 200);
    EXPECT_EQ(a.connections(), 2);  // b's answer pushed a's out
    EXPECT_EQ(b.connections(), 1);
}

// 1000 identical requests at once: one run, one connection to the server,
// and every client the same bytes.
TEST(ResultCacheService, IdenticalRequestsShareOneRun) {
    FakeJavaServer java(slowReply(milliseconds(800)), "127.0.9.5", 0);
    ServiceFixture svc(cacheConfig(60));
    constexpr int kClients = 1000;
    std::vector<int> fds;
    fds.reserve(kClients);
    for (int i = 0; i < kClients; ++i) {
        const int fd = sendStatus(svc.port(), statusBody(java));
        ASSERT_GE(fd, 0) << i;
        fds.push_back(fd);
    }
    std::string firstBody;
    int fromCache = 0;
    for (int fd : fds) {
        auto r = parseResponse(readUntilClose(fd));
        ::close(fd);
        ASSERT_EQ(r.status, 200) << r.body;
        EXPECT_EQ(r.header("Cache-Control").rfind("max-age=", 0), 0u);
        if (!r.header("Age").empty()) ++fromCache;
        if (firstBody.empty()) firstBody = r.body;
        EXPECT_EQ(r.body, firstBody);
    }
    EXPECT_NE(firstBody.find("\"success\": true"), std::string::npos) << firstBody;
    EXPECT_EQ(java.connections(), 1);
    EXPECT_LT(fromCache, kClients);  // at least the request that started the run waited on it
}

// A waiter that leaves does not stop the run the others wait on; when every
// waiter has left, the run is canceled and its answer is never reused.
TEST(ResultCacheService, SharedRunEndsOnlyWhenEveryWaiterHasLeft) {
    FakeJavaServer java(slowReply(milliseconds(800)), "127.0.9.6", 0);
    ServiceFixture svc(cacheConfig(60));

    const int leaver = sendStatus(svc.port(), statusBody(java));
    ASSERT_GE(leaver, 0);
    ASSERT_TRUE(eventually([&] { return java.connections() == 1; }));
    const int stayer = sendStatus(svc.port(), statusBody(java));
    ASSERT_GE(stayer, 0);
    ASSERT_TRUE(eventually([&] { return svc.server().requestsInFlight() == 2; }));
    // In flight from its header on; the body and intake still come before it
    // joins the run. Nothing outside tells that moment, so leave it ample
    // room: the leaver going first would leave the run alone and end it.
    std::this_thread::sleep_for(milliseconds(300));
    ::close(leaver);
    auto r = parseResponse(readUntilClose(stayer));
    ::close(stayer);
    ASSERT_EQ(r.status, 200);
    EXPECT_NE(r.body.find("\"success\": true"), std::string::npos) << r.body;
    EXPECT_EQ(java.connections(), 1);

    // Alone, a leaving client takes the shared run down with it.
    FakeJavaServer silent(slowReply(milliseconds(800)), "127.0.9.7", 0);
    const int gone = sendStatus(svc.port(), statusBody(silent));
    ASSERT_GE(gone, 0);
    ASSERT_TRUE(eventually([&] { return silent.connections() == 1; }));
    ::close(gone);
    ASSERT_TRUE(eventually([&] { return svc.server().requestsInFlight() == 0; }));
    silent.setScript(javaReply(kStatusJson));
    auto again = parseResponse(svc.postStatus(statusBody(silent)));
    ASSERT_EQ(again.status, 200);
    EXPECT_EQ(again.header("Age"), "");
    EXPECT_NE(again.body.find("\"success\": true"), std::string::npos) << again.body;
    EXPECT_EQ(silent.connections(), 2);
}

// A shared run takes one admission place; requests that wait on it or are
// served from the cache take none.
TEST(ResultCacheService, OnlyARunThatStartsTakesAnAdmissionPlace) {
    FakeJavaServer a(slowReply(milliseconds(800)), "127.0.9.8", 0);
    FakeJavaServer b(javaReply(kStatusJson), "127.0.9.9", 0);
    Config cfg = cacheConfig(60);
    cfg.maxRunsInFlight = 1;
    ServiceFixture svc(cfg);

    const int first = sendStatus(svc.port(), statusBody(a));
    ASSERT_GE(first, 0);
    ASSERT_TRUE(eventually([&] { return a.connections() == 1; }));
    const int joiner = sendStatus(svc.port(), statusBody(a));
    ASSERT_GE(joiner, 0);
    auto refused = parseResponse(svc.postStatus(statusBody(b)));
    EXPECT_EQ(refused.status, 503);
    EXPECT_EQ(refused.header("Retry-After"), "1");
    for (int fd : {first, joiner}) {
        auto r = parseResponse(readUntilClose(fd));
        ::close(fd);
        EXPECT_EQ(r.status, 200);
    }
    EXPECT_EQ(parseResponse(svc.postStatus(statusBody(a))).status, 200);  // from the cache
    EXPECT_EQ(parseResponse(svc.postStatus(statusBody(b))).status, 200);  // the place is back
    EXPECT_EQ(a.connections(), 1);
}

}  // namespace
}  // namespace strovik::test
