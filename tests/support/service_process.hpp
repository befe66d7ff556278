// The service binary as a child process, configured by its environment
// only (the working directory holds no .env file), stopped by its own
// process id; and one-shot runs of its commands.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace strovik::test {

// build-asan/strovik, or empty when it is not built.
std::string serviceBinary();

class ServiceProcess {
public:
    // Starts the service on a free loopback port in `dir` with `env`
    // ("NAME=value") added to what it always gets (address, port, sanitizer
    // options).
    ServiceProcess(const std::filesystem::path& dir, const std::vector<std::string>& env);
    ~ServiceProcess();
    ServiceProcess(const ServiceProcess&) = delete;
    ServiceProcess& operator=(const ServiceProcess&) = delete;

    std::uint16_t port() const { return port_; }
    bool running() const { return pid_ > 0; }
    // Waits (bounded) until it accepts connections; false when it exited first.
    bool waitReady();
    std::string log() const;
    // Ends it at once (SIGKILL), as a crash would, and reaps it.
    void kill();

private:
    pid_t pid_ = -1;
    std::uint16_t port_ = 0;
    std::filesystem::path logPath_;
};

struct CommandRun {
    int status = -1;  // exit status, -1 when it did not exit normally
    std::string out;
    std::string err;
};
// Runs the binary with `args` in `dir` with only `env` (and the sanitizer
// options) in its environment, and waits for it (bounded: killed after 60 s).
CommandRun runServiceCommand(const std::filesystem::path& dir, const std::vector<std::string>& args,
                             const std::vector<std::string>& env);

}  // namespace strovik::test
