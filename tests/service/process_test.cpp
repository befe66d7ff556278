// The service binary as a whole process: its command line, what ends its
// start-up, its log lines and what it does to itself before it reads secrets.
#include "loopback_client.hpp"
#include "fake_socks5.hpp"
#include "files.hpp"
#include "service_fixture.hpp"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace strovik {
namespace {

using test::readFile;

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kBinary = std::string(STROVIK_BINARY_DIR) + "/strovik";
// "YYYY/MM/DD HH:MM:SS " at the start of a log line.
bool stamped(const std::string& line) {
    const std::string shape = "dddd/dd/dd dd:dd:dd ";
    if (line.size() < shape.size()) return false;
    for (std::size_t i = 0; i < shape.size(); ++i) {
        const bool digit = line[i] >= '0' && line[i] <= '9';
        if (shape[i] == 'd' ? !digit : line[i] != shape[i]) return false;
    }
    return true;
}

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
}

// One run of a program in a fresh working directory (no .env file), with
// only the environment given plus the sanitizers' settings; its output goes
// to files. It is stopped by its own process id.
class Process {
public:
    struct Options {
        std::string program = kBinary;
        std::vector<std::string> args;
        std::vector<std::string> env;
        std::optional<uid_t> uid;  // run as this user (and its own group)
    };

    explicit Process(Options o) : dir_(fs::temp_directory_path() / ("strovik-proc-" + std::to_string(::getpid()) +
                                                                  "-" + std::to_string(counter_++))) {
        fs::create_directories(dir_);
        if (o.uid && ::chown(dir_.c_str(), *o.uid, *o.uid) != 0) ADD_FAILURE() << "chown " << dir_;
        for (const char* pass : {"PATH", "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
            if (const char* v = std::getenv(pass)) o.env.push_back(std::string(pass) + "=" + v);
        }
        // Everything the child needs is made before fork: it only execs.
        std::vector<std::string> argvText{o.program};
        argvText.insert(argvText.end(), o.args.begin(), o.args.end());
        std::vector<char*> argv, envp;
        for (auto& a : argvText) argv.push_back(a.data());
        argv.push_back(nullptr);
        for (auto& e : o.env) envp.push_back(e.data());
        envp.push_back(nullptr);
        const std::string cwd = dir_.string();
        int outFd = ::open((dir_ / "stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        int errFd = ::open((dir_ / "stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);

        pid_ = ::fork();
        if (pid_ == 0) {
            if (o.uid && (::setgroups(0, nullptr) != 0 || ::setgid(*o.uid) != 0 || ::setuid(*o.uid) != 0)) ::exit(125);
            if (::chdir(cwd.c_str()) != 0) ::exit(126);
            ::dup2(outFd, 1);
            ::dup2(errFd, 2);
            ::execve(argv[0], argv.data(), envp.data());
            ::exit(127);
        }
        ::close(outFd);
        ::close(errFd);
    }
    ~Process() {
        stop();
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    pid_t pid() const { return pid_; }
    std::string out() const { return readFile(dir_ / "stdout"); }
    std::string err() const { return readFile(dir_ / "stderr"); }

    // The exit status, or nothing when it was still running after `limit`
    // (it is then stopped).
    std::optional<int> exitStatus(std::chrono::milliseconds limit = 20s) {
        for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                if (WIFEXITED(status)) return WEXITSTATUS(status);
                return 128 + WTERMSIG(status);
            }
            std::this_thread::sleep_for(20ms);
        }
        stop();
        return std::nullopt;
    }

    // Waits until the service accepts on port; false when it ended first.
    bool waitListening(std::uint16_t port) {
        for (int i = 0; i < 1000; ++i) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return false;
            }
            if (test::acceptsConnections(port)) return true;
            std::this_thread::sleep_for(20ms);
        }
        return false;
    }

    void stop() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
    }

private:
    static inline int counter_ = 0;
    fs::path dir_;
    pid_t pid_ = -1;
};

// Settings under which a wrongly started service stays on loopback.
std::vector<std::string> loopbackEnv() {
    return {"HTTP_ADDR=127.0.0.1", "HTTP_PORT=" + std::to_string(test::freeLoopbackPort()), "DNS_ADDR=127.0.0.1",
            "DNS_PORT=1"};
}

TEST(ServiceProcess, PortsThatAreNotAPortEndStartUp) {
    for (const char* port : {"70000", "65536", "0", "-1", "+8080", " 8080", "8080x", "http", "99999999999999999999"}) {
        SCOPED_TRACE(port);
        Process p({.args = {}, .env = {"HTTP_ADDR=127.0.0.1", std::string("HTTP_PORT=") + port}, .uid = {}});
        EXPECT_EQ(p.exitStatus(), 1);
        auto l = lines(p.err());
        ASSERT_EQ(l.size(), 1u) << p.err();
        EXPECT_TRUE(stamped(l[0])) << l[0];
        EXPECT_NE(l[0].find(std::string(" ListenAndServe: listen tcp 127.0.0.1:") + port + ": address " + port +
                            ": invalid port"),
                  std::string::npos)
            << l[0];
    }
}

TEST(ServiceProcess, CommandLine) {
    struct Case {
        const char* name;
        std::vector<std::string> args;
        int status;
        std::string outStart;  // empty: nothing on stdout
        std::string errStart;  // empty: nothing on stderr
    } cases[] = {
        {"version", {"--version"}, 0, "strovik ", ""},
        {"help", {"--help"}, 0, "strovik: reports", ""},
        {"short help", {"-h"}, 0, "strovik: reports", ""},
        {"unknown option", {"--verbose"}, 2, "", "usage: strovik [--help | --version | migrate-icons]\n"},
        {"a word", {"serve"}, 2, "", "usage: strovik "},
        {"an empty argument", {""}, 2, "", "usage: strovik "},
        {"one too many", {"--version", "--help"}, 2, "", "usage: strovik "},
    };
    auto expectStart = [](const std::string& text, const std::string& start) {
        if (start.empty()) {
            EXPECT_EQ(text, "");
        } else {
            EXPECT_EQ(text.substr(0, start.size()), start) << text;
        }
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Process p({.args = c.args, .env = loopbackEnv(), .uid = {}});
        EXPECT_EQ(p.exitStatus(), c.status);
        expectStart(p.out(), c.outStart);
        expectStart(p.err(), c.errStart);
    }
    {
        SCOPED_TRACE("the version is one line of numbers");
        Process p({.args = {"--version"}, .env = loopbackEnv(), .uid = {}});
        ASSERT_EQ(p.exitStatus(), 0);
        const std::string out = p.out();
        ASSERT_TRUE(out.starts_with("strovik ") && out.ends_with("\n")) << out;
        const std::string number = out.substr(8, out.size() - 9);
        EXPECT_FALSE(number.empty());
        EXPECT_EQ(number.find_first_not_of("0123456789."), std::string::npos) << out;
    }
    {
        SCOPED_TRACE("the help lists the settings");
        Process p({.args = {"--help"}, .env = loopbackEnv(), .uid = {}});
        ASSERT_EQ(p.exitStatus(), 0);
        EXPECT_NE(p.out().find("\n  HTTP_PORT "), std::string::npos) << p.out();
    }
}

// Control bytes in logged text (here the listen address, which both the
// start line and the fatal line repeat) are escaped: every line of the log is
// one line the service wrote.
TEST(ServiceProcess, LoggedTextCannotForgeLines) {
    const std::string port = std::to_string(test::freeLoopbackPort());
    Process p({.args = {},
               .env = {"LOG_ENABLED=true", "HTTP_ADDR=127.0.0.1\n2099/01/01 00:00:00 FORGED\r\x1b[2J",
                       "HTTP_PORT=" + port},
               .uid = {}});
    EXPECT_EQ(p.exitStatus(), 1);
    auto l = lines(p.err());
    // The start line, the open-files line, the fatal line.
    ASSERT_EQ(l.size(), 3u) << p.err();
    const std::string escaped = R"(127.0.0.1\x0a2099/01/01 00:00:00 FORGED\x0d\x1b[2J)";
    for (const auto& line : l) EXPECT_TRUE(stamped(line)) << line;
    EXPECT_NE(l.front().find("Starting strovik on " + escaped + ":" + port), std::string::npos) << l.front();
    // The address holds colons, so it is put in brackets, and is no address.
    EXPECT_NE(l.back().find("ListenAndServe: listen tcp [" + escaped + "]:" + port), std::string::npos) << l.back();
}

// A core dump would hold the proxy credentials. A process that is not
// dumpable has the files under its /proc entry owned by root whoever runs it; /bin/sleep,
// started the same way, shows that the test can tell. (Run by root, both run
// as nobody; a binary that user could not read would not be dumpable either.)
TEST(ServiceProcess, IsNotDumpable) {
    const bool root = ::getuid() == 0;
    const std::optional<uid_t> switchTo = root ? std::optional<uid_t>(65534) : std::nullopt;
    const uid_t runAs = switchTo.value_or(::getuid());
    auto procOwner = [](pid_t pid) {
        struct stat st{};
        const std::string status = "/proc/" + std::to_string(pid) + "/status";
        return ::stat(status.c_str(), &st) == 0 ? std::optional<uid_t>(st.st_uid) : std::nullopt;
    };
    struct stat bin{};
    ASSERT_EQ(::stat(kBinary.c_str(), &bin), 0) << kBinary;
    ASSERT_TRUE(!root || (bin.st_mode & S_IROTH)) << kBinary << " is not readable by others";

    Process control({.program = "/bin/sleep", .args = {"30"}, .env = {}, .uid = switchTo});
    // Between the switch of user and the exec, even sleep is not dumpable.
    for (int i = 0; i < 250 && procOwner(control.pid()) != runAs; ++i) std::this_thread::sleep_for(20ms);
    ASSERT_EQ(procOwner(control.pid()), runAs);

    auto env = loopbackEnv();
    const auto port = static_cast<std::uint16_t>(std::stoi(env[1].substr(env[1].find('=') + 1)));
    Process service({.args = {}, .env = env, .uid = switchTo});
    ASSERT_TRUE(service.waitListening(port)) << service.err();
    EXPECT_EQ(procOwner(service.pid()), uid_t{0});
}

// Everything that arrives on `fd` within `limit` up to the end of one answer
// (its header block and Content-Length bytes), or up to the peer's close.
std::string readOneAnswer(int fd, std::chrono::milliseconds limit = 10s) {
    std::string got;
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (auto head = got.find("\r\n\r\n"); head != std::string::npos) {
            std::size_t length = 0;
            if (auto at = got.find("Content-Length: "); at != std::string::npos && at < head)
                length = std::stoul(got.substr(at + 16));
            if (got.size() >= head + 4 + length) return got;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        pollfd p{fd, POLLIN, 0};
        if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return got;
        char buf[4096];
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return got;
        got.append(buf, static_cast<std::size_t>(n));
    }
}

bool sendAll(int fd, const std::string& bytes) {
    return ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
}

// After SIGTERM the listener closes and requests in flight finish; a
// connection kept alive from before hears "draining" from /readyz, and the
// process still ends with status 0 once the request it waited for is done.
TEST(ServiceProcess, StopSignalTurnsReadinessToDraining) {
    auto env = loopbackEnv();
    const auto port = static_cast<std::uint16_t>(std::stoi(env[1].substr(env[1].find('=') + 1)));
    env.push_back("HTTP_BODY_TIMEOUT_SECONDS=20");
    Process service({.args = {}, .env = env, .uid = {}});
    ASSERT_TRUE(service.waitListening(port)) << service.err();

    const std::string readyz = "GET /readyz HTTP/1.1\r\nHost: t\r\n\r\n";
    const int kept = test::connectTo("127.0.0.1", port);
    ASSERT_GE(kept, 0);
    ASSERT_TRUE(sendAll(kept, readyz));
    auto before = test::parseResponse(readOneAnswer(kept));
    EXPECT_EQ(before.status, 200);
    EXPECT_EQ(before.body, "ready\n");

    // In flight for as long as its body is held back; "100 Continue" shows
    // the service is reading it.
    const int held = test::connectTo("127.0.0.1", port);
    ASSERT_GE(held, 0);
    ASSERT_TRUE(sendAll(held, "POST /mc/status HTTP/1.1\r\nHost: t\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\n"));
    EXPECT_NE(readOneAnswer(held).find("100 Continue"), std::string::npos);

    ASSERT_EQ(::kill(service.pid(), SIGTERM), 0);
    // The drain is marked before the listener closes.
    for (int i = 0; i < 500 && test::acceptsConnections(port); ++i) std::this_thread::sleep_for(20ms);
    ASSERT_FALSE(test::acceptsConnections(port));

    ASSERT_TRUE(sendAll(kept, readyz));
    auto during = test::parseResponse(readOneAnswer(kept));
    EXPECT_EQ(during.status, 503);
    EXPECT_EQ(during.body, "draining\n");
    ::close(kept);

    ASSERT_TRUE(sendAll(held, "{}"));
    EXPECT_EQ(test::parseResponse(readOneAnswer(held)).status, 400);
    ::close(held);
    EXPECT_EQ(service.exitStatus(), 0);
}

// The access log as an operator reads it: the process's stdout, one line
// per answer, its id the one the client got. A path from a stranger stays
// on its line; a query never reaches the log; off, or a value the service
// does not know, logs nothing and leaves the answers as they were.
TEST(ServiceProcess, AccessLogLinesMatchTheAnswers) {
    const struct {
        std::string setting;
        std::string format;  // empty: nothing logged
    } cases[] = {{"json", "json"}, {"text", "text"}, {"", ""}, {"yes", ""}};
    const std::string targets[] = {"/healthz?token=secret", "/a%0Ab%22c%1B%5C"};
    for (const auto& c : cases) {
        SCOPED_TRACE("ACCESS_LOG=" + c.setting);
        auto env = loopbackEnv();
        const auto port = static_cast<std::uint16_t>(std::stoi(env[1].substr(env[1].find('=') + 1)));
        if (!c.setting.empty()) env.push_back("ACCESS_LOG=" + c.setting);
        Process service({.args = {}, .env = env, .uid = {}});
        ASSERT_TRUE(service.waitListening(port)) << service.err();

        std::vector<std::string> ids;
        for (const auto& target : targets) {
            // Read until the service closes: its line is written by then.
            auto r = test::parseResponse(
                test::rawExchange(port, "GET " + target + " HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n"));
            ids.push_back(r.header("X-Request-Id"));
        }
        const std::string out = service.out();
        if (c.format.empty()) {
            EXPECT_EQ(out, "");
            for (const auto& id : ids) EXPECT_EQ(id, "");
            continue;
        }
        const auto l = lines(out);
        ASSERT_EQ(l.size(), 2u) << out;
        EXPECT_EQ(out.find("secret"), std::string::npos) << out;
        EXPECT_EQ(ids[0].size(), 16u);
        EXPECT_NE(ids[0], ids[1]);
        if (c.format == "json") {
            const struct {
                std::string path;
                std::int64_t status;
            } want[] = {{"/healthz", 200}, {"/a\nb\"c\x1b\\", 404}};
            for (std::size_t i = 0; i < 2; ++i) {
                SCOPED_TRACE(l[i]);
                boost::system::error_code ec;
                const auto v = boost::json::parse(l[i], ec);
                ASSERT_FALSE(ec);
                const auto& o = v.as_object();
                EXPECT_EQ(o.at("request_id").as_string(), ids[i]);
                EXPECT_EQ(o.at("client").as_string(), "127.0.0.1");
                EXPECT_EQ(o.at("method").as_string(), "GET");
                EXPECT_EQ(o.at("path").as_string(), want[i].path);
                EXPECT_EQ(o.at("status").as_int64(), want[i].status);
                EXPECT_GT(o.at("bytes").as_int64(), 0);
                EXPECT_GE(o.at("duration_ms").as_double(), 0.0);
            }
        } else {
            for (const auto& line : l) EXPECT_TRUE(stamped(line)) << line;
            EXPECT_NE(l[0].find(" " + ids[0] + " 127.0.0.1 GET 200 "), std::string::npos) << l[0];
            EXPECT_TRUE(l[0].ends_with("ms /healthz")) << l[0];
            EXPECT_NE(l[1].find(" " + ids[1] + " 127.0.0.1 GET 404 "), std::string::npos) << l[1];
            EXPECT_TRUE(l[1].ends_with(R"(ms /a\x0ab"c\x1b\)")) << l[1];
        }
    }
}

// Waits (bounded) until `done` holds.
template <class Pred>
bool eventually(Pred done, std::chrono::milliseconds limit = 10s) {
    for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
        if (done()) return true;
        std::this_thread::sleep_for(20ms);
    }
    return done();
}

std::size_t countOf(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

// Sends SIGHUP and waits for the one line that answers it; that line.
std::string hangup(Process& service) {
    auto answered = [&service] {
        const std::string err = service.err();
        return countOf(err, "Proxy list reload") + countOf(err, "SIGHUP ignored");
    };
    const std::size_t before = answered();
    if (::kill(service.pid(), SIGHUP) != 0) return "kill failed";
    if (!eventually([&] { return answered() > before; })) return "no answer to SIGHUP: " + service.err();
    auto l = lines(service.err());
    return l.empty() ? std::string() : l.back();
}

// SIGHUP reads the proxy list again in the running process. The proxies are
// fakes that hang up at once, so every use blacklists the proxy used: which
// fake a status request reaches shows which list is in effect and which
// blacklist entries survived.
TEST(ServiceProcess, HangupReloadsTheProxyList) {
    test::FakeSocks5 a({test::fake::close()}), b({test::fake::close()}), c({test::fake::close()});
    const fs::path dir = test::makeTempDir("strovik-reload");
    const fs::path list = dir / "proxy.txt";
    auto writeList = [&list](const std::string& text) { std::ofstream(list, std::ios::trunc) << text; };
    writeList(a.line() + "\n");

    auto env = loopbackEnv();
    const auto port = static_cast<std::uint16_t>(std::stoi(env[1].substr(env[1].find('=') + 1)));
    env.insert(env.end(), {"USE_PROXY=true", "PROXY_LIST_PATH=" + list.string(), "PROXY_MAX_ATTEMPTS=1"});
    Process service({.args = {}, .env = env, .uid = {}});
    ASSERT_TRUE(service.waitListening(port)) << service.err();

    const std::string body = R"({"type":"java","addr":"127.0.0.1"})";
    const std::string request = "POST /mc/status HTTP/1.1\r\nHost: t\r\nConnection: close\r\nContent-Length: " +
                                std::to_string(body.size()) + "\r\n\r\n" + body;
    auto status = [&] { return test::parseResponse(test::rawExchange(port, request)); };

    ASSERT_EQ(status().status, 200);
    ASSERT_TRUE(eventually([&] { return a.accepted() > 0; }));
    EXPECT_EQ(b.accepted(), 0);

    {
        SCOPED_TRACE("a new list replaces the old one");
        writeList("# moved\n" + b.line() + "\n");
        EXPECT_TRUE(hangup(service).ends_with(" Proxy list reloaded: 1 proxies")) << service.err();
        const int aBefore = a.accepted();
        ASSERT_EQ(status().status, 200);
        EXPECT_TRUE(eventually([&] { return b.accepted() > 0; }));
        EXPECT_EQ(a.accepted(), aBefore);
    }
    {
        SCOPED_TRACE("b stays blacklisted, a comes back with a clean slate");
        writeList(b.line() + "\n" + a.line() + "\n");
        EXPECT_TRUE(hangup(service).ends_with(" Proxy list reloaded: 2 proxies")) << service.err();
        const int aBefore = a.accepted(), bBefore = b.accepted();
        ASSERT_EQ(status().status, 200);
        EXPECT_TRUE(eventually([&] { return a.accepted() > aBefore; }));
        EXPECT_EQ(b.accepted(), bBefore);
    }
    {
        SCOPED_TRACE("a broken list keeps the current one");
        writeList(c.line() + "\nalice:s3cret@192.0.2.20\n");
        const std::string line = hangup(service);
        EXPECT_NE(line.find("Proxy list reload failed, keeping the current list: "), std::string::npos) << line;
        EXPECT_TRUE(line.ends_with("line 2 is not [user:password@]host:port")) << line;
        EXPECT_EQ(service.err().find("s3cret"), std::string::npos);
        auto r = status();
        ASSERT_EQ(r.status, 200);
        EXPECT_NE(r.body.find("no healthy proxies"), std::string::npos) << r.body;
        EXPECT_EQ(c.accepted(), 0);
    }
    {
        SCOPED_TRACE("an unreadable list keeps the current one");
        fs::remove(list);
        EXPECT_NE(hangup(service).find("Proxy list reload failed"), std::string::npos) << service.err();
    }
    ASSERT_EQ(::kill(service.pid(), SIGTERM), 0);
    EXPECT_EQ(service.exitStatus(), 0);
    fs::remove_all(dir);
}

// Without proxies a SIGHUP has nothing to do: it is logged and the process
// serves on. The start-up log names the address actually bound.
TEST(ServiceProcess, HangupWithoutProxiesIsIgnored) {
    auto env = loopbackEnv();
    const auto port = static_cast<std::uint16_t>(std::stoi(env[1].substr(env[1].find('=') + 1)));
    env.push_back("LOG_ENABLED=true");
    Process service({.args = {}, .env = env, .uid = {}});
    ASSERT_TRUE(service.waitListening(port)) << service.err();
    EXPECT_NE(service.err().find(" Listening on 127.0.0.1:" + std::to_string(port) + "\n"), std::string::npos)
        << service.err();

    EXPECT_NE(hangup(service).find("SIGHUP ignored: USE_PROXY is off"), std::string::npos) << service.err();
    auto r = test::parseResponse(test::rawExchange(port, "GET /healthz HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n"));
    EXPECT_EQ(r.status, 200);
    ASSERT_EQ(::kill(service.pid(), SIGTERM), 0);
    EXPECT_EQ(service.exitStatus(), 0);
}

}  // namespace
}  // namespace strovik
