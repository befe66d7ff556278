/*
 * Runs a real HAProxy as a child process for the length of a test. HaproxyBalancer::start makes a
 * temporary directory, then up to three times picks a port, writes the configuration for it, forks
 * and execs the binary, and polls until the port accepts or the child exits. The object holds the
 * child's pid and the directory from then on, so dropping it stops the child first and removes the
 * files after.
 */
#include "haproxy_fixture.hpp"

#include "child_process.hpp"
#include "files.hpp"
#include "loopback_client.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace strovik::test {

namespace {

using namespace std::chrono_literals;

// The shipped configuration's choices, with checks fast enough that a test
// sees a dead server taken out within a fraction of a second.
std::string config(std::uint16_t port, const std::vector<std::uint16_t>& backends) {
    std::ostringstream c;
    // A backend has to answer GET /readyz with status 200. With rise 1 and fall 1, a single check
    // result is enough to bring a server in or take it out.
    c << "global\n  log stderr format raw local0 info\n  maxconn 4096\n"
      << "defaults\n  mode http\n  log global\n  option httplog\n  option forwardfor\n"
      << "  option http-server-close\n  retries 2\n  option redispatch 1\n"
      << "  timeout connect 1s\n  timeout client 30s\n  timeout server 30s\n  timeout http-request 10s\n"
      << "frontend in\n  bind 127.0.0.1:" << port << "\n  default_backend instances\n"
      << "backend instances\n  balance leastconn\n  option httpchk GET /readyz\n"
      << "  http-check expect status 200\n"
      << "  default-server check inter 200ms fastinter 100ms downinter 200ms rise 1 fall 1\n";
    for (std::size_t i = 0; i < backends.size(); ++i)
        c << "  server s" << i + 1 << " 127.0.0.1:" << backends[i] << "\n";
    return c.str();
}

}  // namespace

std::optional<std::string> HaproxyBalancer::missingReason() {
    if (::access(kBinary, X_OK) != 0)
        return std::string(kBinary) + " is not installed (Debian package haproxy); skipping the balancer tests";
    return std::nullopt;
}

std::unique_ptr<HaproxyBalancer> HaproxyBalancer::start(const std::vector<std::uint16_t>& backendPorts,
                                                         std::string& error) {
    if (auto why = missingReason()) {
        error = *why;
        return nullptr;
    }
    // mkdtemp fills in the X characters in place, so this has to be a writable array.
    char tmpl[] = "/tmp/strovik-haproxy-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) {
        error = std::string("mkdtemp: ") + std::strerror(errno);
        return nullptr;
    }
    std::unique_ptr<HaproxyBalancer> h(new HaproxyBalancer());
    // Set before anything is written there, so that every later return of null lets the destructor
    // clean the directory up.
    h->dir_ = tmpl;
    const std::string conf = h->dir_ + "/haproxy.cfg";
    const std::string logPath = h->dir_ + "/haproxy.log";

    // The port is free when chosen but may be taken before HAProxy binds it: retry.
    for (int attempt = 0; attempt < 3; ++attempt) {
        h->port_ = freeLoopbackPort();
        // The temporary stream closes at the end of this statement, so the file is flushed before
        // the child reads it.
        std::ofstream(conf, std::ios::trunc) << config(h->port_, backendPorts);

        // Appending keeps the output of earlier attempts in the same log. The dup2 copies in the
        // child do not inherit close-on-exec, so they survive execve while this descriptor does
        // not.
        const int logFd = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        // -db: stay in the foreground, one process, so its pid is the one to stop.
        std::string bin = kBinary, db = "-db", f = "-f";
        // Built before the fork, so the child allocates nothing between fork and exec.
        char* argv[] = {bin.data(), db.data(), f.data(), const_cast<char*>(conf.c_str()), nullptr};
        // The kernel ties the child's parent-death signal to the thread that forks here, so the
        // thread calling start() must outlive the balancer.
        const pid_t pid = ::fork();
        if (pid == 0) {
            // A test that crashes takes its balancer with it instead of leaving it running.
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            // The signal mask survives execve; if the test's thread blocks SIGTERM, the child
            // would otherwise start with it blocked too.
            sigset_t none;
            sigemptyset(&none);
            ::sigprocmask(SIG_SETMASK, &none, nullptr);
            const int devNull = ::open("/dev/null", O_RDONLY);
            if (devNull >= 0) ::dup2(devNull, 0);
            if (logFd >= 0) {
                ::dup2(logFd, 1);
                ::dup2(logFd, 2);
            }
            ::execve(kBinary, argv, environ);
            ::_exit(127);
        }
        if (logFd >= 0) ::close(logFd);
        if (pid < 0) {
            error = std::string("fork: ") + std::strerror(errno);
            return nullptr;
        }
        h->pid_ = pid;

        auto until = std::chrono::steady_clock::now() + 10s;
        bool exited = false;
        while (std::chrono::steady_clock::now() < until) {
            if (acceptsConnections(h->port_)) return h;
            int status = 0;
            // A failed execve shows up here as well, as an exit with 127, and is retried like a
            // port that was taken.
            if (::waitpid(pid, &status, WNOHANG) == pid) {
                exited = true;
                break;
            }
            std::this_thread::sleep_for(50ms);
        }
        // Only an exit leads to another attempt; a child that runs but does not accept ends the
        // start at once.
        if (!exited) {
            h->stop();
            error = "haproxy did not accept connections within 10 s; its log:\n" + h->log();
            return nullptr;
        }
        // waitpid has already reaped this pid, and the system may give the number to another
        // process, so stop() must not signal it.
        h->pid_ = -1;
        error = "haproxy exited at start; its log:\n" + h->log();
    }
    return nullptr;
}

// rmdir removes only an empty directory, so another file written there has to join this list.
HaproxyBalancer::~HaproxyBalancer() {
    stop();
    if (!dir_.empty()) {
        for (const char* name : {"/haproxy.cfg", "/haproxy.log"}) ::unlink((dir_ + name).c_str());
        ::rmdir(dir_.c_str());
    }
}

void HaproxyBalancer::stop() {
    // Also makes a second call harmless, as when the destructor follows start()'s own stop().
    // kill() with 0 or -1 would signal a whole group of processes instead of one.
    if (pid_ <= 0) return;
    // SIGTERM is HAProxy's immediate stop; the connections it holds are the test's own.
    ::kill(pid_, SIGTERM);
    if (!reapWithin(pid_, 5000ms)) {
        ::kill(pid_, SIGKILL);
        reapWithin(pid_, 5000ms);
    }
    pid_ = -1;
}

std::string HaproxyBalancer::log() const { return readFile(dir_ + "/haproxy.log"); }

}  // namespace strovik::test
