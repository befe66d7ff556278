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

using std::chrono::milliseconds;

ServiceProcess::ServiceProcess(const std::string& binary, const std::filesystem::path& dir,
                               std::vector<std::string> settings) {
    port_ = freeLoopbackPort();
    std::vector<std::string> env = {"HTTP_ADDR=127.0.0.1", "HTTP_PORT=" + std::to_string(port_), "DNS_ADDR=127.0.0.1",
                                    "DNS_PORT=1"};
    env.insert(env.end(), settings.begin(), settings.end());
    for (const char* pass : {"PATH", "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS"}) {
        if (const char* v = std::getenv(pass)) env.push_back(std::string(pass) + "=" + v);
    }
    // Everything the child needs is made before fork: it only execs.
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string bin = binary;
    char* argv[] = {bin.data(), nullptr};
    const std::string cwd = dir.string();
    logPath_ = dir / "service.log";
    int logFd = ::open(logPath_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);

    pid_ = ::fork();
    if (pid_ == 0) {
        // A test that crashes takes its services with it instead of leaving them running.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::chdir(cwd.c_str()) != 0) ::_exit(126);
        if (logFd >= 0) {
            ::dup2(logFd, 1);
            ::dup2(logFd, 2);
        }
        ::execve(bin.c_str(), argv, envp.data());
        ::_exit(127);
    }
    if (logFd >= 0) ::close(logFd);
}

ServiceProcess::~ServiceProcess() { kill(); }

std::string ServiceProcess::log() const { return readFile(logPath_); }

bool ServiceProcess::waitReady() {
    const std::string probe = "GET /readyz HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n";
    for (int i = 0; i < 600; ++i) {
        int status = 0;
        if (pid_ > 0 && ::waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            return false;
        }
        if (exchangeWith("127.0.0.1", port_, probe, milliseconds(2000)).starts_with("HTTP/1.1 200")) return true;
        std::this_thread::sleep_for(milliseconds(50));
    }
    return false;
}

void ServiceProcess::kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
}

}  // namespace strovik::test
