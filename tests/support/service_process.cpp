/*
 * Runs the service binary as a separate process, either as a long-lived server or for one command.
 * Both ways go through spawn, which sends output to files that are read back later as the log or
 * the command's result. Waiting is done by polling waitpid without blocking, so each wait has a
 * limit and ends in SIGKILL or a false result. In ServiceProcess a positive pid_ means a child not
 * yet reaped.
 */
#include "service_process.hpp"

#include "files.hpp"
#include "loopback_client.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

namespace strovik::test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// The child inherits nothing from the test's environment beyond these names; those that are unset
// are left out.
std::vector<std::string> withPassedOn(std::vector<std::string> env) {
    for (const char* pass : {"PATH", "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS"}) {
        if (const char* v = std::getenv(pass)) env.push_back(std::string(pass) + "=" + v);
    }
    return env;
}

// Everything the child needs is made before fork: it only execs.
pid_t spawn(const fs::path& dir, std::vector<std::string> args, std::vector<std::string> env, const fs::path& out,
            const fs::path& err) {
    std::string bin = serviceBinary();
    // argv and envp hold pointers into bin, args and env, which therefore have to stay unchanged
    // until the fork.
    std::vector<char*> argv{bin.data()};
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    const std::string cwd = dir.string();
    // Append mode matters when both paths name the same file, as for ServiceProcess: two separate
    // descriptors would otherwise overwrite each other's output. The descriptors close on exec,
    // while the dup2 copies on 1 and 2 stay open.
    const int outFd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    const int errFd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    const pid_t pid = ::fork();
    if (pid == 0) {
        // A test that crashes takes its services with it instead of leaving them running.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::chdir(cwd.c_str()) != 0) ::_exit(126);
        if (outFd >= 0) ::dup2(outFd, 1);
        if (errFd >= 0) ::dup2(errFd, 2);
        ::execve(bin.c_str(), argv.data(), envp.data());
        ::_exit(127);
    }
    if (outFd >= 0) ::close(outFd);
    if (errFd >= 0) ::close(errFd);
    return pid;
}

}  // namespace

std::string serviceBinary() {
    const std::string binary = std::string(STROVIK_BINARY_DIR) + "/strovik";
    return fs::exists(binary) ? binary : std::string();
}

ServiceProcess::ServiceProcess(const fs::path& dir, const std::vector<std::string>& env) {
    port_ = freeLoopbackPort();
    std::vector<std::string> all = {"HTTP_ADDR=127.0.0.1", "HTTP_PORT=" + std::to_string(port_)};
    all.insert(all.end(), env.begin(), env.end());
    // The port in the name keeps the logs of several services in one directory apart.
    logPath_ = dir / ("service-" + std::to_string(port_) + ".log");
    pid_ = spawn(dir, {}, withPassedOn(all), logPath_, logPath_);
}

ServiceProcess::~ServiceProcess() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    // Up to 200 polls of 50 ms, about 10 s, for a clean exit before SIGKILL.
    for (int i = 0; i < 200; ++i) {
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) return;
        std::this_thread::sleep_for(50ms);
    }
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
}

bool ServiceProcess::waitReady() {
    for (int i = 0; i < 600; ++i) {
        int status = 0;
        if (pid_ > 0 && ::waitpid(pid_, &status, WNOHANG) == pid_) {
            // The child is reaped here, so its pid may be reused; clearing it keeps kill() and the
            // destructor from signalling a stranger.
            pid_ = -1;
            return false;
        }
        if (acceptsConnections(port_)) return true;
        std::this_thread::sleep_for(50ms);
    }
    // After about 30 s without a connection the result is also false, but the process is still
    // running and running() stays true.
    return false;
}

std::string ServiceProcess::log() const { return readFile(logPath_); }

void ServiceProcess::kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
}

CommandRun runServiceCommand(const fs::path& dir, const std::vector<std::string>& args,
                             const std::vector<std::string>& env) {
    const fs::path out = dir / "command.out", err = dir / "command.err";
    // spawn appends, so output left by an earlier command in this directory would mix with the new
    // one.
    fs::remove(out);
    fs::remove(err);
    CommandRun run;
    const pid_t pid = spawn(dir, args, withPassedOn(env), out, err);
    int status = 0;
    bool exited = false;
    for (int i = 0; i < 1200 && !exited; ++i) {
        if (::waitpid(pid, &status, WNOHANG) == pid) exited = true;
        else std::this_thread::sleep_for(50ms);
    }
    if (!exited) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
    }
    // A command killed by a signal or by the 60 s limit (1200 polls of 50 ms) keeps status -1; its
    // output so far is still returned.
    if (exited && WIFEXITED(status)) run.status = WEXITSTATUS(status);
    run.out = readFile(out);
    run.err = readFile(err);
    return run;
}

}  // namespace strovik::test
