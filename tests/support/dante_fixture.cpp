/*
 * Runs a real danted on a loopback port for the tests. DanteProxy::start makes sure of the login
 * account if one is needed, writes a configuration into a temporary directory, spawns the daemon
 * in its own process group and waits until it accepts connections. The returned object owns both
 * the processes and the directory: its destructor stops the group first and then removes the
 * files. Failures come back as a null pointer with the reason in `error`.
 */
#include "dante_fixture.hpp"
#include "child_process.hpp"
#include "files.hpp"

#include "loopback_client.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

extern char** environ;

namespace strovik::test {

namespace {

using namespace std::chrono_literals;

// Runs a command (no shell) with `input` on its standard input; answers its exit status.
int runCommand(const std::vector<std::string>& argv, const std::string& input = "") {
    int in[2];
    // Close-on-exec keeps the pipe's write end out of the child. If the child held a copy, it
    // would never see the end of its own input. The dup2 onto descriptor 0 below is not affected
    // by the flag.
    if (::pipe2(in, O_CLOEXEC) != 0) return -1;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    // posix_spawn needs a null-terminated array; the pointers before it borrow the strings in
    // `argv`.
    args.push_back(nullptr);
    pid_t pid = -1;
    int rc = ::posix_spawn(&pid, args[0], &fa, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    if (rc != 0) {
        ::close(in[1]);
        return -1;
    }
    // The input is written before the wait and the pipe closed right after, which gives the child
    // its end of file. This suits short input that fits in the pipe's buffer, such as one password
    // line.
    if (!input.empty()) (void)!::write(in[1], input.data(), input.size());
    ::close(in[1]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The account danted checks user name/password logins against. Processes of
// several test programs may get here at once, so the change is serialised.
bool ensureUser(std::string& error) {
    // Success is remembered for the life of the process, so later proxies skip the account work.
    static bool done = false;
    if (done) return true;
    bool exists = ::getpwnam(DanteProxy::kUser) != nullptr;
    if (::geteuid() != 0) {
        // Without root the account is taken as it stands; its password is not set here, so it must
        // already be kPassword for logins to work.
        if (exists) return done = true;
        error = std::string("the system user ") + DanteProxy::kUser + " is missing and creating it needs root";
        return false;
    }
    int lock = ::open("/tmp/strovik-dante-user.lock", O_CREAT | O_RDWR | O_CLOEXEC, 0600);
    if (lock >= 0) ::flock(lock, LOCK_EX);
    // Closing the descriptor releases the lock, on each way out of the function.
    struct Unlock {
        int fd;
        ~Unlock() {
            if (fd >= 0) ::close(fd);
        }
    } unlock{lock};
    // The account is looked up again now that the lock is held, since another process may have
    // created it meanwhile, and once more if useradd fails, since only its existence matters.
    if (::getpwnam(DanteProxy::kUser) == nullptr &&
        runCommand({"/usr/sbin/useradd", "-M", "-r", "-s", "/usr/sbin/nologin", DanteProxy::kUser}) != 0 &&
        ::getpwnam(DanteProxy::kUser) == nullptr) {
        error = std::string("useradd ") + DanteProxy::kUser + " failed";
        return false;
    }
    // chpasswd reads one name:password pair per line from its standard input.
    std::string input = std::string(DanteProxy::kUser) + ":" + DanteProxy::kPassword + "\n";
    for (int i = 0; i < 10; ++i) {
        if (runCommand({"/usr/sbin/chpasswd"}, input) == 0) return done = true;
        std::this_thread::sleep_for(200ms);  // the password files may be locked by another process
    }
    error = std::string("chpasswd for ") + DanteProxy::kUser + " failed";
    return false;
}

std::string config(std::uint16_t port, bool withAuth) {
    std::ostringstream c;
    c << "logoutput: stderr\n"
      << "internal: 127.0.0.1 port = " << port << "\n"
      << "external: 127.0.0.1\n"
      << "clientmethod: none\n"
      << "socksmethod: " << (withAuth ? "username" : "none") << "\n"
      << "user.privileged: root\n"
      << "user.unprivileged: nobody\n"
      << "client pass {\n  from: 127.0.0.0/8 to: 0.0.0.0/0\n}\n"
      << "socks pass {\n  from: 0.0.0.0/0 to: 0.0.0.0/0\n  command: connect udpassociate udpreply\n}\n";
    return c.str();
}

}  // namespace

std::optional<std::string> DanteProxy::missingReason() {
    if (::access(kBinary, X_OK) != 0)
        return std::string(kBinary) + " is not installed (Debian package dante-server); skipping the dante tests";
    return std::nullopt;
}

std::unique_ptr<DanteProxy> DanteProxy::start(bool withAuth, std::string& error) {
    if (auto why = missingReason()) {
        error = *why;
        return nullptr;
    }
    if (withAuth && !ensureUser(error)) return nullptr;
    // mkdtemp overwrites the X's in place, so this must be a writable array, not a pointer to a
    // literal.
    char tmpl[] = "/tmp/strovik-dante-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) {
        error = std::string("mkdtemp: ") + std::strerror(errno);
        return nullptr;
    }
    // From here on each early return destroys `d`, which also removes the directory.
    std::unique_ptr<DanteProxy> d(new DanteProxy());
    d->dir_ = tmpl;
    d->withAuth_ = withAuth;
    const std::string conf = d->dir_ + "/danted.conf";
    const std::string logPath = d->dir_ + "/danted.log";
    const std::string pidPath = d->dir_ + "/danted.pid";

    // The port is free when chosen but may be taken before danted binds it: retry.
    for (int attempt = 0; attempt < 3; ++attempt) {
        d->port_ = freeLoopbackPort();
        // The temporary stream is closed at the end of this statement, so the file is complete
        // before danted is spawned.
        std::ofstream(conf, std::ios::trunc) << config(d->port_, withAuth);

        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&fa, 2, logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        // File actions run in the order added: descriptor 2 must already be the log when 1 is made
        // a copy of it.
        posix_spawn_file_actions_adddup2(&fa, 2, 1);
        posix_spawnattr_t attr;
        posix_spawnattr_init(&attr);
        // Its own process group, so that its worker processes are stopped with it.
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK);
        // Group 0 means a new group whose id is the child's own pid, which stop() relies on when
        // it signals -pid_.
        posix_spawnattr_setpgroup(&attr, 0);
        sigset_t none;
        sigemptyset(&none);
        // A spawned child inherits the signal mask; an empty one makes sure that SIGTERM is not
        // blocked in danted.
        posix_spawnattr_setsigmask(&attr, &none);
        std::string bin = kBinary, f = "-f", n = "-N", one = "1", p = "-p";
        char* argv[] = {bin.data(), f.data(), const_cast<char*>(conf.c_str()), n.data(), one.data(),
                        p.data(), const_cast<char*>(pidPath.c_str()), nullptr};
        pid_t pid = -1;
        int rc = ::posix_spawn(&pid, kBinary, &fa, &attr, argv, environ);
        posix_spawn_file_actions_destroy(&fa);
        posix_spawnattr_destroy(&attr);
        if (rc != 0) {
            error = std::string("posix_spawn danted: ") + std::strerror(rc);
            return nullptr;
        }
        d->pid_ = pid;

        auto until = std::chrono::steady_clock::now() + 15s;
        bool exited = false;
        while (std::chrono::steady_clock::now() < until) {
            if (acceptsConnections(d->port_)) return d;
            int status = 0;
            if (::waitpid(pid, &status, WNOHANG) == pid) {
                exited = true;
                break;
            }
            std::this_thread::sleep_for(50ms);
        }
        // Only an early exit leads to another attempt. A danted that runs but does not accept
        // connections ends the start at once, and is stopped before its log is read.
        if (!exited) {
            d->stop();
            error = "danted did not accept connections within 15 s; its log:\n" + d->log();
            return nullptr;
        }
        // waitpid has already reaped this child, so its pid may be reused; -1 keeps stop() from
        // signalling a stranger's group.
        d->pid_ = -1;
        error = "danted exited at start; its log:\n" + d->log();
    }
    // All three attempts exited early; `error` holds the log of the last one, as each attempt
    // truncates the file.
    return nullptr;
}

DanteProxy::~DanteProxy() {
    stop();
    if (!dir_.empty()) {
        // rmdir removes only an empty directory, so the files go first.
        for (const char* name : {"/danted.conf", "/danted.log", "/danted.pid"}) ::unlink((dir_ + name).c_str());
        ::rmdir(dir_.c_str());
    }
}

void DanteProxy::stop() {
    // Makes repeated calls harmless: pid_ is -1 after a stop, and kill with a negated 1 or 0 would
    // reach far more than danted.
    if (pid_ <= 0) return;
    // The group id is danted's own pid (it was started as a group leader).
    ::kill(-pid_, SIGTERM);
    if (!reapWithin(pid_, 5000ms)) {
        ::kill(-pid_, SIGKILL);
        reapWithin(pid_, 5000ms);
    }
    // Workers that outlived their parent leave with the group.
    if (::kill(-pid_, 0) == 0) {
        std::this_thread::sleep_for(200ms);
        ::kill(-pid_, SIGKILL);
    }
    pid_ = -1;
}

// Gives host:port, with user:password@ in front when the proxy asks for a login.
std::string DanteProxy::line() const {
    std::string addr = "127.0.0.1:" + std::to_string(port_);
    if (!withAuth_) return addr;
    return std::string(kUser) + ":" + kPassword + "@" + addr;
}

std::string DanteProxy::log() const { return readFile(dir_ + "/danted.log"); }

}  // namespace strovik::test
