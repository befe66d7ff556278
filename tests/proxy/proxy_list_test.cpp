/*
 * Exercises parsing of proxy lines, loading and reloading of list files, random choice among
 * usable entries, and the text forms of an entry. Tests about files write a temporary one and load
 * it into a new pool; tests about picking mostly fill a pool directly. Whether an entry is usable
 * depends on its blacklist instant and on the time passed to the pick, so most tests steer health
 * with chosen instants instead of sleeping. A load and a reload differ on purpose in two ways that
 * the tests pin: a load skips rejected lines and starts with no blacklist, a reload refuses the
 * whole file and carries the blacklist over.
 */
#include "proxy/proxy_list.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace strovik {
namespace {

using namespace std::chrono_literals;

// Ties a file under /tmp to the object's lifetime: the path is valid only until the destructor
// unlinks it. Hand it around by reference, because a copy would unlink the same path.
struct TempFile {
    std::string path;
    explicit TempFile(const std::string& content) {
        // mkstemp writes the unique suffix over the six X characters, so the template has to be a
        // writable array, and path is taken from it only after the call.
        char tmpl[] = "/tmp/strovik-proxylist-XXXXXX";
        int fd = ::mkstemp(tmpl);
        path = tmpl;
        (void)!::write(fd, content.data(), content.size());
        ::close(fd);
    }
    ~TempFile() { ::unlink(path.c_str()); }
};

TEST(ParseProxyLine, Grammar) {
    struct Case {
        const char* name;
        std::string line;
        bool ok;
        // Compared for accepted lines only; rejected rows leave them empty.
        std::string host, port, user, pass;
    };
    const Case cases[] = {
        {"plain ipv4", "192.0.2.10:1080", true, "192.0.2.10", "1080", "", ""},
        {"credentials and bracketed ipv6", "alice:s3cret@[2001:db8::7]:1080", true, "2001:db8::7", "1080", "alice",
         "s3cret"},
        {"host name", "proxy.example:1080", true, "proxy.example", "1080", "", ""},
        {"user without colon drops credentials", "alice@192.0.2.10:1080", true, "192.0.2.10", "1080", "", ""},
        {"credentials starting with colon dropped", ":pw@192.0.2.10:1080", true, "192.0.2.10", "1080", "", ""},
        {"empty password kept empty", "alice:@192.0.2.10:1080", true, "192.0.2.10", "1080", "alice", ""},
        {"last @ splits, @ inside credentials", "al@ce:p@ss@192.0.2.10:1080", true, "192.0.2.10", "1080", "al@ce",
         "p@ss"},
        {"password keeps its colons", "alice:a:b:c@192.0.2.10:1080", true, "192.0.2.10", "1080", "alice", "a:b:c"},
        {"empty port accepted", "192.0.2.10:", true, "192.0.2.10", "", "", ""},
        {"empty host accepted", ":1080", true, "", "1080", "", ""},
        {"text behind the entry lands in the port", "192.0.2.10:1080 # office", true, "192.0.2.10", "1080 # office",
         "", ""},
        {"non-numeric port accepted", "192.0.2.10:socks", true, "192.0.2.10", "socks", "", ""},
        {"unbracketed ipv6 rejected", "2001:db8::7:1080", false, "", "", "", ""},
        {"bare host rejected", "192.0.2.10", false, "", "", "", ""},
        {"credentials but bare host rejected", "alice:pw@192.0.2.10", false, "", "", "", ""},
        {"closing bracket at end rejected", "[2001:db8::7]", false, "", "", "", ""},
        {"bracket followed by junk rejected", "[2001:db8::7]x:1080", false, "", "", "", ""},
        {"no closing bracket rejected", "[2001:db8::7:1080", false, "", "", "", ""},
        {"stray opening bracket rejected", "a[b:1080", false, "", "", "", ""},
        {"stray closing bracket rejected", "ab]:1080", false, "", "", "", ""},
        {"second opening bracket rejected", "[a[b]:1080", false, "", "", "", ""},
        {"bracket in port rejected", "[::1]:10]80", false, "", "", "", ""},
        {"empty address after @ rejected", "alice:pw@", false, "", "", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto e = parseProxyLine(c.line);
        // An ASSERT, since the checks below dereference e. It ends the test at the first wrong
        // verdict, so later rows do not run then.
        ASSERT_EQ(bool(e), c.ok) << (e ? "accepted" : e.error().text());
        if (!c.ok) continue;
        EXPECT_EQ(e->host, c.host);
        EXPECT_EQ(e->port, c.port);
        EXPECT_EQ(e->username, c.user);
        EXPECT_EQ(e->password, c.pass);
        // The parser sees one line without its position, so the number stays 0 here; entries that
        // come from a file carry theirs.
        EXPECT_EQ(e->line, 0);
    }
}

// The line has credentials but no port, so it is rejected with both secrets in the input, and the
// error text must hold neither of them.
TEST(ParseProxyLine, RejectionNeverShowsCredentials) {
    auto e = parseProxyLine("alice:topsecret@192.0.2.10");
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().text().find("topsecret"), std::string::npos) << e.error().text();
    EXPECT_EQ(e.error().text().find("alice"), std::string::npos) << e.error().text();
}

// Returns the source line number and "key|user|password" of each entry, in index order. It
// overwrites the pool's blacklist and leaves just the last index usable, so call it after any
// check of blacklist state.
std::vector<std::pair<std::int64_t, std::string>> loadedLines(ProxyPool& pool) {
    // Blacklisting every other entry and picking reveals the whole list.
    std::vector<std::pair<std::int64_t, std::string>> out;
    auto n = static_cast<std::int64_t>(pool.size());
    auto now = ProxyTime::clock::now();
    for (std::int64_t i = 0; i < n; ++i) {
        // With n = 4 and i = 2, indices 0, 1 and 3 get now + 1h and index 2 gets now - 1s, which
        // forces the pick. Index i needs its own write because the round before had blacklisted
        // it.
        for (std::int64_t j = 0; j < n; ++j) pool.blacklistProxy(j, j == i ? now - 1s : now + 1h);
        auto pick = pool.pickRandomHealthyProxy(now);
        EXPECT_TRUE(pick);
        // The shortened list then fails the caller's comparison, and the failed pick is not
        // dereferenced.
        if (!pick) return out;
        EXPECT_EQ(pick->idx, i);
        out.emplace_back(pick->p->line, proxyKey(*pick->p) + "|" + pick->p->username + "|" + pick->p->password);
    }
    return out;
}

TEST(LoadProxies, CRLFCommentsAndBlankLinesCountedInLineNumbers) {
    const std::string lf =
        "# office proxies\n"
        "\n"
        "192.0.2.10:1080\n"
        "   # indented comment\n"
        "  alice:pw@[2001:db8::7]:1080\t\n"
        "not-a-proxy\n"
        "192.0.2.10:1080\n"
        "\xC2\xA0" "192.0.2.11:1081" "\xC2\x85";
    std::string crlf;
    for (char ch : lf) {
        if (ch == '\n') crlf += '\r';
        crlf += ch;
    }
    std::vector<std::pair<std::int64_t, std::string>> want = {
        {3, "192.0.2.10:1080||"},
        {5, "[2001:db8::7]:1080|alice|pw"},
        {7, "192.0.2.10:1080||"},
        {8, "192.0.2.11:1081||"},
    };
    // The cast gives both list elements the type const std::string*; with two different pointer
    // types the braced list has no deducible element type.
    for (const std::string* text : {&lf, static_cast<const std::string*>(&crlf)}) {
        SCOPED_TRACE(text == &lf ? "LF" : "CRLF");
        TempFile f(*text);
        auto pool = newProxyPool();
        ASSERT_TRUE(loadProxies(*pool, f.path));
        EXPECT_EQ(pool->size(), 4u);
        EXPECT_EQ(loadedLines(*pool), want);
    }
}

TEST(LoadProxies, NothingUsableFailsAndKeepsCurrentList) {
    auto pool = newProxyPool();
    TempFile good("192.0.2.10:1080\n192.0.2.11:1080\n");
    ASSERT_TRUE(loadProxies(*pool, good.path));
    // The blacklist mark tells an untouched pool from one that was refilled with the same number
    // of entries.
    pool->blacklistProxy(0, ProxyTime::clock::now() + 1h);

    struct Case {
        const char* name;
        std::string content;
    };
    const Case cases[] = {
        {"empty file", ""},
        {"comments and blanks only", "# a\n\n   \n\t# b\r\n"},
        {"rejected lines only", "192.0.2.10\n2001:db8::7:1080\nfoo\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempFile f(c.content);
        auto r = loadProxies(*pool, f.path);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().text(), "no valid proxies loaded");
        EXPECT_EQ(pool->size(), 2u);
        EXPECT_TRUE(pool->blacklistedUntil(0).has_value());
    }
}

// The outer text is a fixed prefix followed by the text of the cause, and cause() gives the inner
// error alone. For a directory the message names the read step instead of the open step.
TEST(LoadProxies, UnreadableFileKeepsCause) {
    auto pool = newProxyPool();
    auto r = loadProxies(*pool, "/nonexistent/strovik/proxy.txt");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "failed to read proxy list: open /nonexistent/strovik/proxy.txt: no such file or directory");
    ASSERT_NE(r.error().cause(), nullptr);
    EXPECT_EQ(r.error().cause()->text(), "open /nonexistent/strovik/proxy.txt: no such file or directory");

    auto dir = loadProxies(*pool, "/tmp");
    ASSERT_FALSE(dir);
    EXPECT_EQ(dir.error().text(), "failed to read proxy list: read /tmp: is a directory");
}

TEST(LoadProxies, SuccessfulLoadStartsAFreshBlacklist) {
    auto pool = newProxyPool();
    TempFile f("192.0.2.10:1080\n");
    ASSERT_TRUE(loadProxies(*pool, f.path));
    pool->blacklistProxy(0, ProxyTime::clock::now() + 1h);
    // Loading the very same file again still drops the mark on index 0, where reloadProxies would
    // have kept it.
    ASSERT_TRUE(loadProxies(*pool, f.path));
    EXPECT_FALSE(pool->blacklistedUntil(0).has_value());
    EXPECT_TRUE(pool->pickRandomHealthyProxy(ProxyTime::clock::now()));
}

// A reload keeps the blacklist of proxies still listed (same address and
// credentials), moved to their new index, and forgets the others.
TEST(ReloadProxies, BlacklistFollowsTheProxiesStillListed) {
    auto pool = newProxyPool();
    TempFile first("192.0.2.10:1080\nu:p@192.0.2.11:1080\n192.0.2.12:1080\n");
    ASSERT_TRUE(loadProxies(*pool, first.path));
    const auto until = ProxyTime::clock::now() + 1h;
    pool->blacklistProxy(0, until);  // .10: listed again, one line lower
    pool->blacklistProxy(1, until);  // .11 with credentials: listed again with others
    pool->blacklistProxy(2, until);  // .12: gone

    // The comment line takes no index, so .13 becomes 0, .10 moves from 0 to 1, and .11 becomes 2.
    // Its password changed from "p" to "other", which makes it a different proxy with no blacklist
    // of its own.
    TempFile second("# now\n192.0.2.13:1080\n192.0.2.10:1080\nu:other@192.0.2.11:1080\n");
    auto n = reloadProxies(*pool, second.path);
    ASSERT_TRUE(n) << n.error().text();
    EXPECT_EQ(*n, 3u);
    EXPECT_EQ(pool->size(), 3u);
    EXPECT_FALSE(pool->blacklistedUntil(0).has_value());
    // Equality with until shows that the instant itself moves along, not merely the fact of being
    // blacklisted.
    EXPECT_EQ(pool->blacklistedUntil(1), until);
    EXPECT_FALSE(pool->blacklistedUntil(2).has_value());
    // Only the new proxy and the one with changed credentials are picked.
    std::map<std::string, int> seen;
    // Two of three entries are usable, so each pick has a value to dereference. With even odds,
    // 100 draws miss one of the two with a chance of 2 to the power of -99.
    for (int i = 0; i < 100; ++i) seen[pool->pickRandomHealthyProxy(ProxyTime::clock::now())->p->host]++;
    EXPECT_EQ(seen.count("192.0.2.10"), 0u);
    EXPECT_EQ(seen.size(), 2u);
}

// A reload that cannot be used changes nothing: neither the list nor the
// blacklist. The reason names the line, never its text.
TEST(ReloadProxies, FailureKeepsListAndBlacklist) {
    auto pool = newProxyPool();
    TempFile good("192.0.2.10:1080\n192.0.2.11:1080\n");
    ASSERT_TRUE(loadProxies(*pool, good.path));
    pool->blacklistProxy(1, ProxyTime::clock::now() + 1h);

    struct Case {
        const char* name;
        std::string content;
        std::string error;  // empty: only checked to fail
    };
    const Case cases[] = {
        {"a rejected line among good ones", "192.0.2.20:1080\n\nalice:s3cret@192.0.2.22\n192.0.2.21:1080\n",
         "line 3 is not [user:password@]host:port"},
        {"nothing usable", "# only a comment\n", "no valid proxies loaded"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempFile f(c.content);
        auto r = reloadProxies(*pool, f.path);
        ASSERT_FALSE(r);
        // Only the end is compared, which leaves the wording in front of the reason free.
        EXPECT_TRUE(r.error().text().ends_with(c.error)) << r.error().text();
        EXPECT_EQ(r.error().text().find("s3cret"), std::string::npos);
        EXPECT_EQ(pool->size(), 2u);
        EXPECT_TRUE(pool->blacklistedUntil(1).has_value());
    }
    auto missing = reloadProxies(*pool, "/nonexistent/strovik/proxy.txt");
    ASSERT_FALSE(missing);
    EXPECT_EQ(pool->size(), 2u);
}

// A pick made before a reload keeps its entry, and blacklisting it marks
// that proxy wherever the new list holds it, not whatever took its index.
TEST(ReloadProxies, PickFromBeforeAReloadBlacklistsItsOwnProxy) {
    auto pool = newProxyPool();
    TempFile first("192.0.2.10:1080\n");
    ASSERT_TRUE(loadProxies(*pool, first.path));
    auto pick = pool->pickRandomHealthyProxy(ProxyTime::clock::now());
    ASSERT_TRUE(pick);

    // The picked proxy moves from index 0 to 1 and .30 takes its old index, so marking by the
    // stored index would hit the wrong entry.
    TempFile second("192.0.2.30:1080\n192.0.2.10:1080\n");
    ASSERT_TRUE(reloadProxies(*pool, second.path));
    EXPECT_EQ(pick->p->host, "192.0.2.10");
    pool->blacklistPick(*pick, ProxyTime::clock::now() + 1h);
    EXPECT_FALSE(pool->blacklistedUntil(0).has_value());
    EXPECT_TRUE(pool->blacklistedUntil(1).has_value());

    // Now the picked proxy is listed nowhere. Blacklisting the old pick must then mark nothing,
    // least of all .40 at index 0.
    TempFile third("192.0.2.40:1080\n");
    ASSERT_TRUE(reloadProxies(*pool, third.path));
    pool->blacklistPick(*pick, ProxyTime::clock::now() + 1h);
    EXPECT_FALSE(pool->blacklistedUntil(0).has_value());
}

std::unique_ptr<ProxyPool> poolOf(int n) {
    auto pool = newProxyPool();
    std::vector<ProxyEntry> entries;
    for (int i = 0; i < n; ++i) entries.push_back({"192.0.2." + std::to_string(i + 1), "1080", "", "", 0});
    pool->replace(std::move(entries));
    return pool;
}

TEST(PickRandomHealthyProxy, HealthRule) {
    auto empty = newProxyPool();
    auto none = empty->pickRandomHealthyProxy(ProxyTime::clock::now());
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().text(), "no proxies configured");

    // One fixed instant serves the whole test, which makes the case of a blacklist ending exactly
    // at now reproducible.
    const auto now = ProxyTime::clock::now();
    auto pool = poolOf(3);
    pool->blacklistProxy(0, now + 1min);
    pool->blacklistProxy(1, now);  // an instant equal to now is still out of use
    for (int i = 0; i < 50; ++i) {
        auto pick = pool->pickRandomHealthyProxy(now);
        ASSERT_TRUE(pick);
        EXPECT_EQ(pick->idx, 2);
        EXPECT_EQ(pick->p->host, "192.0.2.3");
    }
    pool->blacklistProxy(2, now + 1min);
    auto all = pool->pickRandomHealthyProxy(now);
    ASSERT_FALSE(all);
    EXPECT_EQ(all.error().text(), "no healthy proxies (all blacklisted)");

    // One moment later index 1 is healthy again.
    auto later = pool->pickRandomHealthyProxy(now + 1ns);
    ASSERT_TRUE(later);
    EXPECT_EQ(later->idx, 1);

    // The last write wins even when it moves the instant back.
    pool->blacklistProxy(0, now - 1s);
    std::map<std::int64_t, int> seen;
    // At now + 1ns both index 0 (now - 1s) and index 1 (now) have passed, while index 2 stays out
    // until now + 1min.
    for (int i = 0; i < 200; ++i) seen[pool->pickRandomHealthyProxy(now + 1ns)->idx]++;
    EXPECT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen.count(2), 0u);
}

TEST(PickRandomHealthyProxy, UniformAmongHealthy) {
    // Index 1 is blacklisted, index 3's instant has passed: it competes like any other.
    const auto now = ProxyTime::clock::now();
    auto pool = poolOf(5);
    pool->blacklistProxy(1, now + 1h);
    pool->blacklistProxy(3, now - 1s);
    // Four usable entries share 40000 draws, 10000 each, with a standard deviation of sqrt(40000 *
    // 1/4 * 3/4), about 87. A picker that stepped from blacklisted index 1 on to its neighbour
    // would give index 2 two fifths of the draws, 16000, far over the bound.
    constexpr int kDraws = 40000;
    std::map<std::int64_t, int> seen;
    for (int i = 0; i < kDraws; ++i) seen[pool->pickRandomHealthyProxy(now)->idx]++;
    EXPECT_EQ(seen.count(1), 0u);
    ASSERT_EQ(seen.size(), 4u);
    for (auto [idx, count] : seen) {
        SCOPED_TRACE(idx);
        // Expected 10000 each; the bounds are about ten standard deviations wide.
        EXPECT_GT(count, 9100);
        EXPECT_LT(count, 10900);
    }
}

// Four threads use one pool with no lock around it, so the pool has to do its own synchronising.
TEST(PickRandomHealthyProxy, ConcurrentPicksAndBlacklisting) {
    auto pool = poolOf(8);
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        // t is captured by value because the loop changes it while earlier threads are already
        // running.
        threads.emplace_back([&, t] {
            for (int i = 0; i < 2000; ++i) {
                auto now = ProxyTime::clock::now();
                auto pick = pool->pickRandomHealthyProxy(now);
                if (!pick) continue;  // everything may be blacklisted for a moment
                // Index and entry must belong together even while other threads write: index 4 has
                // to come with 192.0.2.5.
                if (pick->idx < 0 || pick->idx >= 8 || pick->p->host != "192.0.2." + std::to_string(pick->idx + 1))
                    ++wrong;
                // Adding t shifts the turns: thread 0 blacklists at i = 0, 3, 6 and thread 1 at i
                // = 2, 5, 8. The 1ms span lets entries come back during the run.
                if ((i + t) % 3 == 0) pool->blacklistProxy(pick->idx, now + 1ms);
            }
        });
    }
    // Joining comes before wrong is read, and destroying a thread that is still joinable would
    // terminate the program.
    for (auto& th : threads) th.join();
    EXPECT_EQ(wrong.load(), 0);
}

TEST(ProxyRendering, KeyAndDisplayID) {
    ProxyEntry v6{"2001:db8::7", "1080", "alice", "pw", 0};
    ProxyEntry v4{"192.0.2.10", "1080", "", "", 7};
    EXPECT_EQ(proxyKey(v6), "[2001:db8::7]:1080");
    EXPECT_EQ(proxyKey(v4), "192.0.2.10:1080");
    EXPECT_EQ(proxyDisplayId(0, &v4), "7");
    EXPECT_EQ(proxyDisplayId(41, &v4), "7");
    EXPECT_EQ(proxyDisplayId(2, &v6), "3");
    EXPECT_EQ(proxyDisplayId(2, nullptr), "3");
}

}  // namespace
}  // namespace strovik
