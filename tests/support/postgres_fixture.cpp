#include "postgres_fixture.hpp"

#include "child_process.hpp"
#include "files.hpp"
#include "loopback_client.hpp"

#include <fcntl.h>
#include <grp.h>
#include <libpq-fe.h>
#include <pwd.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

namespace strovik::test {

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The newest installed major version's binaries, or empty.
std::string findBinDir() {
    std::error_code ec;
    std::vector<int> versions;
    for (const auto& e : fs::directory_iterator("/usr/lib/postgresql", ec)) {
        const std::string name = e.path().filename().string();
        if (!name.empty() && std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; }) &&
            ::access((e.path() / "bin/postgres").c_str(), X_OK) == 0 &&
            ::access((e.path() / "bin/initdb").c_str(), X_OK) == 0) {
            versions.push_back(std::stoi(name));
        }
    }
    if (versions.empty()) return {};
    return "/usr/lib/postgresql/" + std::to_string(*std::max_element(versions.begin(), versions.end())) + "/bin";
}

// The account the server runs as: ourselves, or `postgres` when we are root.
struct RunAs {
    bool drop = false;
    uid_t uid = 0;
    gid_t gid = 0;
};

std::optional<RunAs> runAs(std::string& error) {
    if (::geteuid() != 0) return RunAs{};
    const passwd* pw = ::getpwnam("postgres");
    if (pw == nullptr) {
        error = "running as root and the system user postgres is missing (Debian package postgresql)";
        return std::nullopt;
    }
    return RunAs{true, pw->pw_uid, pw->pw_gid};
}

// Starts argv in a process group of its own, as `who`, with its output
// appended to `logPath`. Only async-signal-safe calls between fork and exec.
pid_t spawn(const std::vector<std::string>& argv, const RunAs& who, const std::string& logPath) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    const char* env[] = {"LC_ALL=C", "TZ=UTC", "PATH=/usr/bin:/bin", nullptr};
    const pid_t pid = ::fork();
    if (pid != 0) return pid;
    ::setpgid(0, 0);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    const int in = ::open("/dev/null", O_RDONLY);
    const int out = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (in < 0 || out < 0 || ::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(out, 2) < 0) ::_exit(126);
    if (who.drop && (::setgroups(0, nullptr) != 0 || ::setgid(who.gid) != 0 || ::setuid(who.uid) != 0)) {
        ::_exit(126);
    }
    ::execve(args[0], args.data(), const_cast<char**>(env));
    ::_exit(127);
}

int waitExit(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string conninfo(std::uint16_t port, const char* db) {
    return "host=127.0.0.1 port=" + std::to_string(port) + " user=" + PostgresServer::kUser +
           " password=" + PostgresServer::kPassword + " dbname=" + db + " connect_timeout=2";
}

// The postmaster and its children (the backends make process groups of
// their own, so a group signal would miss them).
void signalAll(pid_t postmaster, int sig) {
    std::vector<pid_t> children;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/proc", ec)) {
        const std::string name = e.path().filename().string();
        if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; }))
            continue;
        const std::string stat = readFile(e.path() / "stat");
        const auto close = stat.rfind(')');
        if (close == std::string::npos) continue;
        // After ") " come the state and then the parent's pid.
        pid_t ppid = 0;
        if (std::sscanf(stat.c_str() + close + 2, "%*c %d", &ppid) == 1 && ppid == postmaster)
            children.push_back(static_cast<pid_t>(std::stoi(name)));
    }
    if (sig == SIGSTOP) ::kill(postmaster, sig);
    for (pid_t c : children) ::kill(c, sig);
    if (sig != SIGSTOP) ::kill(postmaster, sig);
}

}  // namespace

std::optional<std::string> PostgresServer::missingReason() {
    if (findBinDir().empty())
        return std::string("PostgreSQL's server binaries are not installed (Debian package postgresql); skipping");
    return std::nullopt;
}

std::unique_ptr<PostgresServer> PostgresServer::start(std::string& error) {
    if (auto why = missingReason()) {
        error = *why;
        return nullptr;
    }
    auto who = runAs(error);
    if (!who) return nullptr;
    char tmpl[] = "/tmp/strovik-pg-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) {
        error = std::string("mkdtemp: ") + std::strerror(errno);
        return nullptr;
    }
    std::unique_ptr<PostgresServer> s(new PostgresServer());
    s->dir_ = tmpl;
    s->bin_ = findBinDir();
    const std::string pwFile = s->dir_ + "/pw";
    std::ofstream(pwFile) << kPassword << "\n";
    if (who->drop &&
        (::chown(s->dir_.c_str(), who->uid, who->gid) != 0 || ::chown(pwFile.c_str(), who->uid, who->gid) != 0)) {
        error = std::string("chown: ") + std::strerror(errno);
        return nullptr;
    }
    const pid_t init = spawn({s->bin_ + "/initdb", "-D", s->dir_ + "/data", "-U", kUser, "--pwfile=" + pwFile,
                              "--auth-local=trust", "--auth-host=scram-sha-256", "-E", "UTF8", "--no-locale",
                              "--no-sync", "--no-instructions"},
                             *who, s->dir_ + "/initdb.log");
    if (init < 0 || waitExit(init) != 0) {
        error = "initdb failed: " + readFile(s->dir_ + "/initdb.log");
        return nullptr;
    }
    // The port is free when chosen but may be taken before the server binds it: retry.
    for (int attempt = 0; attempt < 3; ++attempt) {
        s->port_ = freeLoopbackPort();
        if (!s->launch(error)) continue;
        PGconn* c = PQconnectdb(conninfo(s->port_, "postgres").c_str());
        PGresult* r = PQstatus(c) == CONNECTION_OK ? PQexec(c, "CREATE DATABASE strovik") : nullptr;
        const bool made = r != nullptr && PQresultStatus(r) == PGRES_COMMAND_OK;
        if (!made) error = std::string("CREATE DATABASE: ") + PQerrorMessage(c);
        PQclear(r);
        PQfinish(c);
        if (made) return s;
        return nullptr;
    }
    return nullptr;
}

bool PostgresServer::launch(std::string& error) {
    auto who = runAs(error);
    if (!who) return false;
    pid_ = spawn({bin_ + "/postgres", "-D", dir_ + "/data", "-p", std::to_string(port_), "-k", dir_, "-c",
                  // No fsync: the machine does not crash under a test, only the
                  // server is killed, and what it wrote stays with the kernel.
                  // Commits still wait for their WAL write, so a committed row
                  // survives kill() and restart().
                  "listen_addresses=127.0.0.1", "-c", "fsync=off", "-c", "full_page_writes=off", "-c",
                  "max_connections=60"},
                 *who, dir_ + "/postgres.log");
    if (pid_ < 0) {
        error = std::string("fork: ") + std::strerror(errno);
        return false;
    }
    const std::string info = conninfo(port_, "postgres");
    const auto until = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < until) {
        if (PQping(info.c_str()) == PQPING_OK) return true;
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            error = "postgres exited at start; its log:\n" + log();
            return false;
        }
        std::this_thread::sleep_for(50ms);
    }
    stop();
    error = "postgres did not take logins within 30 s; its log:\n" + log();
    return false;
}

PostgresServer::~PostgresServer() {
    stop();
    if (!dir_.empty()) {
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
}

void PostgresServer::stop() {
    if (pid_ <= 0) return;
    signalAll(pid_, SIGCONT);
    // Immediate shutdown: the postmaster ends every backend and then itself,
    // so clients see their connections drop. Backends run in process groups
    // of their own, so only the postmaster can end them all.
    ::kill(pid_, SIGQUIT);
    if (!reapWithin(pid_, 10000ms)) {
        signalAll(pid_, SIGKILL);
        reapWithin(pid_, 5000ms);
    }
    pid_ = -1;
}

void PostgresServer::kill() { stop(); }

bool PostgresServer::restart(std::string& error) {
    if (pid_ > 0) return true;
    return launch(error);
}

void PostgresServer::pause() {
    if (pid_ > 0) signalAll(pid_, SIGSTOP);
}

void PostgresServer::resume() {
    if (pid_ > 0) signalAll(pid_, SIGCONT);
}

std::string PostgresServer::url() const {
    return std::string("postgresql://") + kUser + ":" + kPassword + "@127.0.0.1:" + std::to_string(port_) + "/" +
           kDatabase;
}

std::string PostgresServer::log() const { return readFile(dir_ + "/postgres.log"); }

}  // namespace strovik::test
