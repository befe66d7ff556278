// The HTTP front through real sockets: intake answers, routing, limits and
// the icon file route.
#include "fake_socks5.hpp"
#include "hostile_peers.hpp"
#include "service_fixture.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <fstream>
#include <functional>
#include <optional>
#include <thread>
#include <vector>

namespace strovik::test {
namespace {

// Builds one complete request that closes its connection. Method and path can be replaced so that
// a table row differs from a good request in just one respect; the length always matches the body.
std::string post(const std::string& body, const std::string& method = "POST", const std::string& path = "/mc/status") {
    return method + " " + path + " HTTP/1.1\r\nHost: t\r\nConnection: close\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
}

// Each test gets its own service with deliberately small limits, so that a few kilobytes or a
// little over a second are enough to cross them.
class HttpTest : public ::testing::Test {
protected:
    static Config config() {
        Config c;
        c.dnsServer = "127.0.0.1";
        c.dnsPort = "1";
        c.requestTimeoutSeconds = 3;
        c.headerTimeoutSeconds = 1;
        c.bodyTimeoutSeconds = 1;
        c.idleTimeoutSeconds = 1;
        // The oversized header test sends 8000 bytes in one field and the oversized body test
        // 4000, well past these two limits. Raising a limit beyond those sizes would make the
        // tests stop testing it.
        c.maxHeaderBytes = 4096;
        c.maxBodyBytes = 1024;
        return c;
    }
    ServiceFixture svc{config()};
};

// The status route answers with the first check that fails, so the rows also fix the order:
// method, JSON, type, blank address, address length. All refusals are plain text with a fixed
// body.
TEST_F(HttpTest, IntakeAnswers) {
    struct Case {
        std::string name;
        std::string request;
        int status;
        std::string body;
    };
    // The address limit is 300 characters counted before trimming: a blank plus 300 letters is 301
    // and too long, while 301 blanks fail the earlier blank check. A JSON null parses as a request
    // with nothing in it and so fails on the type. A body over the limit is reported as invalid
    // JSON with 400, not with a status of its own.
    const Case cases[] = {
        {"get", post("", "GET"), 405, "POST only\n"},
        {"options", post("", "OPTIONS"), 405, "POST only\n"},
        {"lower-case post", post(R"({"type":"java","addr":"a"})", "post"), 405, "POST only\n"},
        {"trailing slash", post("{}", "POST", "/mc/status/"), 404, "404 page not found\n"},
        {"other path", post("", "GET", "/"), 404, "404 page not found\n"},
        {"empty body", post(""), 400, "invalid json\n"},
        {"string port", post(R"({"type":"java","addr":"a","port":"25565"})"), 400, "invalid json\n"},
        {"fractional port", post(R"({"type":"java","addr":"a","port":25565.5})"), 400, "invalid json\n"},
        {"null body", post("null"), 400, "type must be 'java' or 'bedrock'\n"},
        {"capital type", post(R"({"type":"Java","addr":"a"})"), 400, "type must be 'java' or 'bedrock'\n"},
        {"blank addr", post(R"({"type":"java","addr":"   "})"), 400, "addr required\n"},
        {"no addr", post(R"({"TYPE":"bedrock","other":1})"), 400, "addr required\n"},
        {"addr too long", post(R"({"type":"java","addr":")" + std::string(301, 'a') + "\"}"), 400,
         "addr too long\n"},
        {"blank addr over the length", post(R"({"type":"java","addr":")" + std::string(301, ' ') + "\"}"), 400,
         "addr required\n"},
        {"addr too long counting blanks", post(R"({"type":"bedrock","addr":" )" + std::string(300, 'a') + "\"}"),
         400, "addr too long\n"},
        {"oversized body", post(R"({"type":"java","addr":")" + std::string(4000, 'a') + "\"}"), 400,
         "invalid json\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = parseResponse(rawExchange(svc.port(), c.request));
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.body, c.body);
        EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8");
        // Tells browsers to keep to the declared text type and not to guess another one from the
        // body.
        EXPECT_EQ(r.header("X-Content-Type-Options"), "nosniff");
    }
}

TEST_F(HttpTest, HeadGetsHeadersWithoutBody) {
    std::string raw = rawExchange(svc.port(), "HEAD /mc/status HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n");
    auto r = parseResponse(raw);
    EXPECT_EQ(r.status, 405);
    // The length of "POST only\n", the body that a GET would have received.
    EXPECT_EQ(r.header("Content-Length"), "10");
    EXPECT_EQ(raw.substr(raw.find("\r\n\r\n") + 4), "");
}

// Parsing is lenient in three ways here: keys match in any case, unknown keys are ignored, and
// text after the closing brace does no harm.
TEST_F(HttpTest, AcceptedRequestIsAnsweredWithJsonAndTrailingText) {
    auto r = parseResponse(
        rawExchange(svc.port(), post(R"({"Type":"java","ADDR":" 127.0.0.1:1 ","x":[1]} and more)")));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    // The address is echoed with its blanks although it is trimmed for use.
    EXPECT_EQ(r.body.rfind("{\n  \"input\": {\n    \"type\": \"java\",\n    \"addr\": \" 127.0.0.1:1 \"\n  },", 0), 0u)
        << r.body;
    EXPECT_EQ(r.body.back(), '\n');
}

TEST_F(HttpTest, RedirectsAndCleaning) {
    struct Case {
        std::string target;
        int status;
        std::string location;
    };
    // Paths are cleaned after their escapes are decoded, so "%2e%2e" acts like "..". Climbing
    // stops at the root: in "/iconcache/../../etc/passwd" the first ".." removes iconcache and the
    // second has nothing left to remove, which gives "/etc/passwd". That is only a URL sent back
    // to the client; no file is opened for it.
    const Case cases[] = {
        {"/iconcache", 301, "/iconcache/"},
        {"/iconcache?x=1", 301, "/iconcache/?x=1"},
        {"/a/../mc/status", 301, "/mc/status"},
        {"//mc/status", 301, "/mc/status"},
        {"/mc/./status", 301, "/mc/status"},
        {"/iconcache/../../etc/passwd", 301, "/etc/passwd"},
        {"/iconcache/%2e%2e/%2e%2e/etc/passwd", 301, "/etc/passwd"},
        {"/nowhere", 404, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        auto r = parseResponse(rawExchange(svc.port(), "GET " + c.target + " HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n"));
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.header("Location"), c.location);
    }
}

// Works out independently what the link in a redirect body should look like. Going through the
// input once, character by character, keeps the ampersands it adds from being escaped again.
std::string htmlEscaped(std::string_view s) {
    std::string out;
    for (char c : s) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&#34;"; break;
            case '\'': out += "&#39;"; break;
            default: out += c;
        }
    }
    return out;
}

// Every byte a URL query may hold as it is, or a whole %XX escape.
bool isCleanUrl(std::string_view s) {
    // The cast is needed because the character functions are undefined for negative values, which
    // bytes above 0x7F become where char is signed.
    auto hex = [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; };
    for (std::size_t i = 0; i < s.size(); ++i) {
        const char c = s[i];
        if (std::isalnum(static_cast<unsigned char>(c)) || std::string_view("-._~!$&'()*+,;=:@/?").find(c) != std::string_view::npos) continue;
        // The bound makes sure both digits exist, so a "%4" at the end is rejected and not read
        // past. The digits themselves pass as letters or numbers in the next rounds of the loop.
        if (c == '%' && i + 2 < s.size() && hex(s[i + 1]) && hex(s[i + 2])) continue;
        return false;
    }
    return true;
}

// A redirect repeats part of the request in two places, the Location header and the link in the
// body, and each needs its own escaping. Bytes outside the URL set become %XX in both; the link is
// HTML-escaped on top of that.
TEST_F(HttpTest, RedirectsNeverReflectMarkup) {
    struct Case {
        const char* name;
        std::string target;
        std::string location;  // empty: no redirect, the request is refused
    };
    // Escapes that are already valid stay as they are, even in lower case, while a broken percent
    // sign is itself escaped: "%3c%zz%4" becomes "%3c%25zz%254". A query that is empty loses its
    // question mark. The NUL row passes an explicit length because a plain literal would end
    // before the NUL.
    const Case cases[] = {
        {"script after a double slash", "//?\"><script>alert(1)</script>",
         "/?%22%3E%3Cscript%3Ealert(1)%3C/script%3E"},
        {"quotes and brackets on the bare prefix", "/iconcache?a=\"b\"&c=<d>", "/iconcache/?a=%22b%22&c=%3Cd%3E"},
        {"apostrophes and ampersands stay", "/iconcache?a='b'&c=d", "/iconcache/?a='b'&c=d"},
        {"clean query unchanged", "/a/../mc/status?x=1&y=a/b?c:d@e;f,g*h+i!j$k(l)m~n_o.p-q",
         "/mc/status?x=1&y=a/b?c:d@e;f,g*h+i!j$k(l)m~n_o.p-q"},
        {"valid escapes kept, broken ones escaped", "/iconcache?%41%3c%zz%4", "/iconcache/?%41%3c%25zz%254"},
        {"invalid UTF-8", "/iconcache?\xff\xfe\xC2", "/iconcache/?%FF%FE%C2"},
        {"section sign last", "/iconcache?x\xC2\xA7", "/iconcache/?x%C2%A7"},
        {"brackets, braces, backslash, caret, backtick, pipe, hash", "/iconcache?[{\\^`|#}]",
         "/iconcache/?%5B%7B%5C%5E%60%7C%23%7D%5D"},
        {"empty query", "/iconcache?", "/iconcache/"},
        {"NUL never reaches the redirect", std::string("/iconcache?a\0b", 13), ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = parseResponse(rawExchange(svc.port(), "GET " + c.target + " HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n"));
        // An empty location marks a request that must be turned away before any redirect is built,
        // so the checks for a 301 do not apply.
        if (c.location.empty()) {
            EXPECT_EQ(r.status, 400);
            EXPECT_EQ(r.header("Location"), "");
            continue;
        }
        EXPECT_EQ(r.status, 301);
        EXPECT_EQ(r.header("Location"), c.location);
        EXPECT_TRUE(isCleanUrl(r.header("Location"))) << r.header("Location");
        // The header value is escaped once more for HTML, so in the apostrophe row "'" becomes
        // "&#39;" and "&" becomes "&amp;" here, while Location keeps both as they are.
        EXPECT_EQ(r.body, "<a href=\"" + htmlEscaped(c.location) + "\">Moved Permanently</a>.\n\n");
    }
}

// Targets may name a scheme and host, as requests to a proxy do. The redirect must drop both, keep
// the query and clean the path as it does for ordinary targets.
TEST_F(HttpTest, AbsoluteFormTargetsRedirectWithTheirQuery) {
    // Long enough to live on the heap; the URL parser refuses unclean queries here.
    const std::string longQuery = "q=" + std::string(64, 'x') + "&r=%3C" + std::string(64, 'y') + "%3E";
    // The query is clean already, so it has to come back byte for byte, with %3C and %3E neither
    // decoded nor escaped twice.
    const std::string longClean = longQuery;
    struct Case {
        std::string target, location;
    } cases[] = {
        {"http://t/iconcache?" + longQuery, "/iconcache/?" + longClean},
        {"http://t//mc/status?" + longQuery, "/mc/status?" + longClean},
        {"http://t/iconcache", "/iconcache/"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        auto r = parseResponse(rawExchange(svc.port(), "GET " + c.target + " HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n"));
        EXPECT_EQ(r.status, 301);
        EXPECT_EQ(r.header("Location"), c.location);
    }
}

TEST_F(HttpTest, KeepAliveServesSeveralRequests) {
    std::string one = "GET /x HTTP/1.1\r\nHost: t\r\n\r\n";
    // All three requests are sent at once, and only the last asks to close. If it did not, the
    // server would keep the connection open for more until its idle time-out.
    std::string raw = rawExchange(svc.port(), one + one + "GET /y HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n");
    std::size_t count = 0;
    // Each answer starts with this status line, so counting them counts the answers.
    for (auto p = raw.find("HTTP/1.1 404"); p != std::string::npos; p = raw.find("HTTP/1.1 404", p + 1)) ++count;
    EXPECT_EQ(count, 3u);
}

// Bodies that come in the same segment as their header, and the next
// request behind them: each body is taken whole from what was read, and
// what follows it is left for the next request.
TEST_F(HttpTest, PipelinedBodiesAreAnsweredInOrder) {
    // Unlike post, this leaves out Connection: close, so the server has to go on to the request
    // behind it.
    auto keptAlive = [](const std::string& body) {
        return "POST /mc/status HTTP/1.1\r\nHost: t\r\nContent-Length: " + std::to_string(body.size()) +
               "\r\n\r\n" + body;
    };
    // Every body is refused for a reason that can be told apart from its neighbours', so a body
    // cut at the wrong byte or answered out of turn changes the list. The empty one shows that a
    // length of 0 takes nothing from the next request. The last uses post, which ends the
    // connection.
    const std::string raw = rawExchange(svc.port(), keptAlive("nope") + keptAlive(R"({"type":"java"})") +
                                                        keptAlive("") + post(R"({"type":"x","addr":"a"})"));
    std::vector<std::string> bodies;
    // Cuts the stream at each status line. The search starts one character further on each time,
    // since it would otherwise find the same answer again.
    for (std::size_t at = raw.find("HTTP/1.1 "); at != std::string::npos; at = raw.find("HTTP/1.1 ", at + 1)) {
        const auto r = parseResponse(raw.substr(at));
        EXPECT_EQ(r.status, 400);
        bodies.push_back(r.body);
    }
    EXPECT_EQ(bodies, (std::vector<std::string>{"invalid json\n", "addr required\n", "invalid json\n",
                                                "type must be 'java' or 'bedrock'\n"}));
}

TEST_F(HttpTest, OversizedHeaderIsRefusedAndServiceGoesOn) {
    std::string big = "GET /x HTTP/1.1\r\nHost: t\r\nX-Big: " + std::string(8000, 'a') + "\r\n\r\n";
    auto r = parseResponse(rawExchange(svc.port(), big));
    EXPECT_EQ(r.status, 431);
    // A new connection, to show that the refusal affected only the client that sent the large
    // header.
    auto next = parseResponse(rawExchange(svc.port(), "GET /x HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n"));
    EXPECT_EQ(next.status, 404);
}

TEST_F(HttpTest, SlowClientIsCutOff) {
    const int fd = connectTo("127.0.0.1", svc.port());
    ASSERT_GE(fd, 0);
    std::string req = "POST /mc/status HTTP/1.1\r\nHost: t\r\nContent-Length: 30\r\n\r\n";
    bool cut = false;
    // One byte every 200 ms would take 12 s for the header alone; the 1 s
    // header time-out must end the connection long before.
    for (char ch : req) {
        // MSG_NOSIGNAL turns a write to a closed connection into an error return; without it the
        // signal would end the whole test process.
        if (::send(fd, &ch, 1, MSG_NOSIGNAL) != 1) {
            cut = true;
            break;
        }
        char buf[256];
        // The read does not wait. A result of 0 means the server has closed, a negative one
        // usually that nothing has arrived yet, and received bytes are discarded so that the close
        // behind them can be seen in a later round.
        ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n == 0) {
            cut = true;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    ::close(fd);
    // If the server never cuts the connection, the loop simply runs out of bytes and the flag is
    // still false.
    EXPECT_TRUE(cut);
}

// The icon directory is filled after the service has started, so the route must look at the disk
// for each request.
TEST_F(HttpTest, IconRouteServesFilesAndNeverLeavesTheDirectory) {
    auto icons = std::filesystem::path(svc.app().cfg.iconFsPath);
    std::filesystem::create_directories(icons);
    std::ofstream(icons / "abc_v1.png", std::ios::binary) << "\x89PNG-data";
    std::ofstream(svc.tempDir() / "secret.txt") << "SECRET";
    // The name looks like an icon and lies inside the directory, but it leads to the file outside,
    // so checking the path text alone would not catch it.
    std::filesystem::create_symlink(svc.tempDir() / "secret.txt", icons / "link.png");

    auto ok = parseResponse(rawExchange(svc.port(), "GET /iconcache/abc_v1.png HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n"));
    EXPECT_EQ(ok.status, 200);
    EXPECT_EQ(ok.header("Content-Type"), "image/png");
    EXPECT_EQ(ok.body, "\x89PNG-data");
    EXPECT_FALSE(ok.header("Last-Modified").empty());

    auto missing = parseResponse(rawExchange(svc.port(), "GET /iconcache/nope.png HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n"));
    EXPECT_EQ(missing.status, 404);

    // Different ways to write the same climb: plain, escaped once, escaped twice, with an escaped
    // slash, with backslashes, and with a NUL before a harmless ending.
    for (const char* target :
         {"/iconcache/../secret.txt", "/iconcache/%2e%2e/secret.txt", "/iconcache/%2e%2e%2fsecret.txt",
          "/iconcache/%252e%252e/secret.txt", "/iconcache/..%2fsecret.txt", "/iconcache/..\\secret.txt",
          "/iconcache/%2e%2e%5csecret.txt", "/iconcache/secret.txt%00.png", "/iconcache/link.png",
          "/iconcache/./../secret.txt", "/iconcache//../secret.txt"}) {
        SCOPED_TRACE(target);
        std::string raw = rawExchange(svc.port(), std::string("GET ") + target + " HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n");
        // Only the content is checked, not the status, because the forms are not all answered
        // alike; some are cleaned and redirected, for instance. What must hold for each is that
        // the file's text never appears.
        EXPECT_EQ(raw.find("SECRET"), std::string::npos) << raw;
    }
}

// A status run held by a silent proxy (it takes the greeting and never
// answers), so that only the run's deadline or its client's hang-up can end it.
class HeldRunTest : public ::testing::Test {
protected:
    // Called by the test and not by a constructor, because each test picks its own deadline. The
    // proxy already listens as a member, and its address is in the list file before the service is
    // created, so the run has exactly one proxy to go to.
    void start(std::int64_t deadlineSeconds) {
        listDir_ = makeTempDir("strovik-held");
        std::ofstream(listDir_ / "proxies.txt") << proxy_.line() << "\n";
        Config c;
        c.dnsServer = "127.0.0.1";
        c.dnsPort = "1";
        c.useProxy = true;
        c.proxyListPath = (listDir_ / "proxies.txt").string();
        c.requestTimeoutSeconds = deadlineSeconds;
        c.maxHeaderBytes = 4096;
        svc_.emplace(c);
    }
    // The client connection is closed first, then the service is stopped, and only then is the
    // directory with its proxy list removed. The error code overload keeps a failed removal from
    // throwing out of a destructor.
    ~HeldRunTest() override {
        if (fd_ >= 0) ::close(fd_);
        svc_.reset();
        std::error_code ec;
        std::filesystem::remove_all(listDir_, ec);
    }
    // Sends a keep-alive status request and waits until its run is held by the proxy.
    bool startRun() {
        fd_ = connectTo("127.0.0.1", svc_->port());
        if (fd_ < 0) return false;
        const std::string body = R"({"type":"java","addr":"127.0.0.1:25565"})";
        // There is no Connection: close here, because the tests send more on this connection while
        // the run is going on.
        if (!sendAll("POST /mc/status HTTP/1.1\r\nHost: t\r\nContent-Length: " + std::to_string(body.size()) +
                     "\r\n\r\n" + body))
            return false;
        // An accepted connection at the proxy proves that the run has begun. Without this wait,
        // later bytes could arrive before the run and test something else.
        return waitFor([&] { return proxy_.accepted() > 0; });
    }
    // One send call must take everything; a partial write counts as failure and is not continued.
    bool sendAll(const std::string& bytes) {
        return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
    }
    // Everything the service sends until it closes the connection (bounded).
    std::string readToEnd() {
        std::string out;
        char buf[8192];
        // The cap keeps a server that never closes from hanging the test, at the price of
        // returning whatever has been read so far.
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (std::chrono::steady_clock::now() < until) {
            pollfd p{fd_, POLLIN, 0};
            // Waiting in steps of a second lets the loop look at the cap even when nothing
            // arrives.
            if (::poll(&p, 1, 1000) < 0) break;
            if (p.revents == 0) continue;
            ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
            // A normal close gives 0 and a reset gives an error; both count as the end, and the
            // bytes read before are kept.
            if (n <= 0) break;
            out.append(buf, static_cast<std::size_t>(n));
        }
        return out;
    }
    // Polls `cond` for a while far shorter than any run deadline used here.
    static bool waitFor(const std::function<bool()>& cond) {
        // At most 600 waits of 25 ms, about 15 seconds. That is far below the 120 second deadline
        // of the hang-up test, so success there cannot come from the deadline.
        for (int i = 0; i < 600 && !cond(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
        return cond();
    }

    // Declared before the service so that it outlives it: members are destroyed in reverse order.
    FakeSocks5 proxy_{{fake::hold()}};
    std::filesystem::path listDir_;
    std::optional<ServiceFixture> svc_;
    // -1 means that there is no open client connection. A test that closes the descriptor itself
    // has to put -1 back, or the destructor would close the same number a second time.
    int fd_ = -1;
};

TEST_F(HeldRunTest, HangUpAfterAStrayByteCancelsTheRun) {
    start(120);  // a run that is not cancelled holds the proxy for two minutes
    ASSERT_TRUE(startRun());
    // The byte is left unread while the run goes on, so the server has to notice the hang-up that
    // lies behind waiting data, not just an empty closed socket.
    ASSERT_TRUE(sendAll("G"));
    ::close(fd_);
    fd_ = -1;
    // Both ends must let go: the proxy sees its connection closed, and the server no longer counts
    // the request as running.
    EXPECT_TRUE(waitFor([&] { return proxy_.sawPeerClose() && svc_->server().requestsInFlight() == 0; }));
}

TEST_F(HeldRunTest, RequestSentDuringARunIsServedAfterIt) {
    // The proxy never answers, so this one second deadline is what ends the run and lets the next
    // request have its turn.
    start(1);
    ASSERT_TRUE(startRun());
    // The second request comes in two pieces with a pause between them, both meant to arrive
    // during the run, so the server must keep the first piece and join the rest to it.
    ASSERT_TRUE(sendAll("GET /x HTTP/1.1\r\nHost: t\r\n"));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_TRUE(sendAll("Connection: close\r\n\r\n"));
    std::string raw = readToEnd();
    auto first = parseResponse(raw);
    EXPECT_EQ(first.status, 200);
    // Data from the client during a run must not be mistaken for a hang-up; this text in the
    // answer would mean that the run was cancelled.
    EXPECT_EQ(first.body.find("context canceled"), std::string::npos) << first.body;
    auto second = raw.find("HTTP/1.1 404");
    ASSERT_NE(second, std::string::npos) << raw;
    EXPECT_EQ(parseResponse(raw.substr(second)).body, "404 page not found\n");
}

TEST_F(HeldRunTest, MoreThanTheBufferHoldsEndsTheConnectionAfterTheAnswer) {
    start(1);
    ASSERT_TRUE(startRun());
    // 20000 bytes of padding against a header limit of 4096: more than the server will store while
    // it is busy with the run.
    ASSERT_TRUE(sendAll("GET /x HTTP/1.1\r\nX-Pad: " + std::string(20000, 'a') + "\r\n\r\n"));
    std::string raw = readToEnd();
    // The run in progress still gets its full answer; the surplus costs the client only the
    // connection afterwards.
    EXPECT_EQ(parseResponse(raw).status, 200);
    // The rest of what was sent is dropped, not read as a request.
    EXPECT_EQ(raw.find("HTTP/1.1", 1), std::string::npos) << raw.substr(0, 200);
}

// Connections still open when the service goes away must not outlive the
// server's bookkeeping.
TEST(HttpServerTeardown, OpenConnectionsOutliveTheServerSafely) {
    // Declared outside the inner block so that the sockets stay open while the service is
    // destroyed at the end of it. That order is what the test is about.
    std::vector<int> fds;
    {
        ServiceFixture svc;
        for (int i = 0; i < 5; ++i) {
            const int fd = connectTo("127.0.0.1", svc.port());
            ASSERT_GE(fd, 0);
            fds.push_back(fd);
        }
        // connect can succeed before the server has taken the connection over, so the test waits,
        // for up to about 10 seconds, until all five are counted. Otherwise the teardown might
        // meet fewer than five.
        for (int i = 0; i < 400 && svc.server().openConnections() < 5; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        EXPECT_EQ(svc.server().openConnections(), 5u);
    }
    // The clients close only now, after the server is gone.
    for (int fd : fds) ::close(fd);
}

}  // namespace
}  // namespace strovik::test
