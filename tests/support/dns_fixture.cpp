/*
 * Runs dnsmasq as a child process for tests. start() finds a port free for both transports, turns
 * the zone records into command-line options, spawns the server with its output going to a log in
 * a new temporary directory, and sends a hand-built DNS query until a reply arrives. The fixture
 * object takes over the directory and the process id as soon as each exists, so an early return
 * from start() cleans up through the destructor. The port is released before dnsmasq binds it,
 * which is why start() retries when the log says it is in use.
 */
#include "dns_fixture.hpp"
#include "files.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

// Handed to posix_spawnp so that the child inherits the test's environment.
extern char** environ;

namespace strovik::test {

namespace {

using namespace std::chrono_literals;

// Closes a file descriptor on every path.
struct Fd {
    int fd = -1;
    explicit Fd(int f) : fd(f) {}
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
    // A copy would close the same descriptor twice, and by then the number could belong to another
    // file.
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
};

std::string dnsmasqPath() {
    for (const char* p : {"/usr/sbin/dnsmasq", "/usr/bin/dnsmasq", "/sbin/dnsmasq"}) {
        if (::access(p, X_OK) == 0) return p;
    }
    // A bare name leaves the search to posix_spawnp, which looks through PATH when the name has no
    // slash.
    return "dnsmasq";
}

sockaddr_in loopbackAddr(const std::string& address, std::uint16_t port) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    ::inet_pton(AF_INET, address.c_str(), &sa.sin_addr);
    return sa;
}

// A port that is free for both UDP and TCP on the address right now.
std::optional<std::uint16_t> freePortPair(const std::string& address) {
    // Port 0 lets the kernel pick the UDP port, getsockname writes it into sa, and the TCP bind
    // then tries the same number. If UDP gets 40123 but TCP 40123 is taken, both sockets close at
    // the end of the pass and another port is tried. A failed UDP bind ends the search at once.
    for (int attempt = 0; attempt < 20; ++attempt) {
        Fd u(::socket(AF_INET, SOCK_DGRAM, 0));
        auto sa = loopbackAddr(address, 0);
        if (u.fd < 0 || ::bind(u.fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return std::nullopt;
        socklen_t len = sizeof sa;
        ::getsockname(u.fd, reinterpret_cast<sockaddr*>(&sa), &len);
        Fd t(::socket(AF_INET, SOCK_STREAM, 0));
        if (t.fd >= 0 && ::bind(t.fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) return ntohs(sa.sin_port);
    }
    return std::nullopt;
}

// True once the server answers a UDP query (any answer will do).
bool answers(const std::string& address, std::uint16_t port, const std::string& probeName) {
    Fd s(::socket(AF_INET, SOCK_DGRAM, 0));
    if (s.fd < 0) return false;
    // Waiting at most 100 ms per probe lets start() keep checking whether the child has exited.
    timeval tv{0, 100 * 1000};
    ::setsockopt(s.fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    // A DNS header: id 0x4a11, recursion desired, one question. The explicit length is needed
    // because the literal contains zero bytes.
    std::string q("\x4a\x11\x01\x00\x00\x01\x00\x00\x00\x00\x00\x00", 12);
    std::size_t start = 0;
    while (start < probeName.size()) {
        // Each label is preceded by its length: "fixture-ready.test" becomes 13, "fixture-ready",
        // 4, "test".
        auto dot = probeName.find('.', start);
        if (dot == std::string::npos) dot = probeName.size();
        q.push_back(static_cast<char>(dot - start));
        q.append(probeName, start, dot - start);
        start = dot + 1;
    }
    // The zero byte that ends the name, then type 1 (A) and class 1 (IN).
    q.append(std::string("\x00\x00\x01\x00\x01", 5));
    auto sa = loopbackAddr(address, port);
    if (::sendto(s.fd, q.data(), q.size(), 0, reinterpret_cast<sockaddr*>(&sa), sizeof sa) < 0) return false;
    char buf[512];
    ssize_t n = ::recv(s.fd, buf, sizeof buf, 0);
    // A full header with the query's id is enough, so NXDOMAIN also counts as ready. A timeout
    // gives -1 and fails the length test.
    return n >= 12 && buf[0] == '\x4a' && buf[1] == '\x11';
}

std::vector<std::string> serverArgs(const std::vector<ZoneRecord>& records, const DnsFixtureOptions& opts,
                                    std::uint16_t port) {
    // Running in the foreground keeps dnsmasq our direct child, so the spawned pid stays the one
    // to signal and reap. The host's hosts and resolver files are left out, and logging goes to
    // stderr, which spawnServer() sends to the log file.
    std::vector<std::string> args = {
        dnsmasqPath(),
        "--keep-in-foreground",
        "--conf-file=/dev/null",
        "--no-hosts",
        "--no-resolv",
        "--no-poll",
        "--bind-interfaces",
        "--listen-address=" + opts.address,
        "--port=" + std::to_string(port),
        "--pid-file=",
        "--user=root",
        "--log-facility=-",
    };
    for (const auto& z : opts.zones) args.push_back("--local=/" + z + "/");
    for (const auto& r : records) {
        switch (r.kind) {
            case ZoneRecord::Kind::A:
                args.push_back("--host-record=" + r.name + "," + r.value);
                break;
            case ZoneRecord::Kind::CNAME:
                args.push_back("--cname=" + r.name + "," + r.value);
                break;
            case ZoneRecord::Kind::SRV:
                // dnsmasq takes port, priority, weight, unlike the SRV record itself, where the
                // port comes last of the three.
                args.push_back("--srv-host=" + r.name + "," + r.value + "," + std::to_string(r.port) + "," +
                               std::to_string(r.priority) + "," + std::to_string(r.weight));
                break;
        }
    }
    return args;
}

Result<pid_t> spawnServer(const std::vector<std::string>& args, const std::string& logPath) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // Must follow the opening of descriptor 1, so that stderr joins stdout in the log.
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    // These pointers refer to the strings in args, which must stay unchanged until the spawn call
    // returns.
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    int rc = ::posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    // posix_spawnp returns the error number itself, so errno is not consulted.
    if (rc != 0) return Error(std::string("cannot start dnsmasq: ") + std::strerror(rc));
    return pid;
}

void stopProcess(pid_t pid) {
    // kill() treats 0 and negative ids as process groups or all processes, so they must not reach
    // it.
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    for (auto waited = 0ms; waited < 5000ms; waited += 10ms) {
        // WNOHANG reaps the child once it has ended, without blocking; after about 5 s the code
        // below kills it and waits.
        if (::waitpid(pid, nullptr, WNOHANG) == pid) return;
        std::this_thread::sleep_for(10ms);
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
}

}  // namespace

ZoneRecord ZoneRecord::A(std::string name, std::string ipv4) {
    return ZoneRecord{Kind::A, std::move(name), std::move(ipv4)};
}

ZoneRecord ZoneRecord::CNAME(std::string name, std::string target) {
    return ZoneRecord{Kind::CNAME, std::move(name), std::move(target)};
}

ZoneRecord ZoneRecord::SRV(std::string name, std::string target, std::uint16_t port, std::uint16_t priority,
                           std::uint16_t weight) {
    return ZoneRecord{Kind::SRV, std::move(name), std::move(target), port, priority, weight};
}

Result<std::unique_ptr<DnsServerFixture>> DnsServerFixture::start(std::vector<ZoneRecord> records,
                                                                  DnsFixtureOptions opts) {
    const std::string probeName = "fixture-ready." + (opts.zones.empty() ? std::string("test") : opts.zones.front());
    std::string lastLog;
    // Another process may take the chosen port before the server binds it;
    // then try another one.
    for (int attempt = 0; attempt < 5; ++attempt) {
        auto port = freePortPair(opts.address);
        if (!port) return Error("no free port on " + opts.address);

        // Created before the directory and the process, so that each later failure return cleans
        // up through it.
        std::unique_ptr<DnsServerFixture> f(new DnsServerFixture());
        f->address_ = opts.address;
        f->port_ = *port;
        // A writable array, since mkdtemp replaces the X characters in place.
        char tmpl[] = "/tmp/strovik-dns-XXXXXX";
        if (::mkdtemp(tmpl) == nullptr) return Error(std::string("mkdtemp: ") + std::strerror(errno));
        f->dir_ = tmpl;

        auto pid = spawnServer(serverArgs(records, opts, *port), f->dir_ + "/server.log");
        if (!pid) return pid.error();
        f->pid_ = *pid;

        const auto deadline = std::chrono::steady_clock::now() + 10s;
        bool exited = false;
        while (std::chrono::steady_clock::now() < deadline) {
            if (::waitpid(f->pid_, nullptr, WNOHANG) == f->pid_) {
                exited = true;
                // The child is reaped, so its id may be reused; -1 keeps the destructor from
                // signalling a stranger.
                f->pid_ = -1;
                break;
            }
            if (answers(f->address_, f->port_, probeName)) return f;
            std::this_thread::sleep_for(20ms);
        }
        // Read now, because the log is deleted with f at the end of this pass.
        lastLog = f->log();
        if (!exited) return Error("dnsmasq did not answer within 10 s: " + lastLog);
        // Only a port conflict is worth another attempt; an exit for another reason, such as a
        // rejected option, is reported at once.
        if (lastLog.find("in use") == std::string::npos) return Error("dnsmasq exited: " + lastLog);
    }
    return Error("dnsmasq could not bind a port: " + lastLog);
}

DnsServerFixture::~DnsServerFixture() {
    // The server goes first, as it still writes its log into the directory. The error_code
    // overload below keeps a failed removal from throwing out of the destructor.
    stopProcess(pid_);
    if (!dir_.empty()) {
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
}

std::string DnsServerFixture::server() const { return address_ + ":" + std::to_string(port_); }

std::string DnsServerFixture::log() const { return readFile(dir_ + "/server.log"); }

}  // namespace strovik::test
