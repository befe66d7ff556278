// The built service binary as a child process on a free loopback port,
// configured by environment only (its working directory holds no .env
// file), signalled and reaped by its own process id.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace strovik::test {

class ServiceProcess {
public:
    // `settings` are NAME=VALUE lines on top of HTTP_ADDR, HTTP_PORT and a
    // DNS server nobody answers on (tests use IP literals); stdout and
    // stderr go to service.log in `dir`, which is also its working directory.
    ServiceProcess(const std::string& binary, const std::filesystem::path& dir, std::vector<std::string> settings);
    ~ServiceProcess();
    ServiceProcess(const ServiceProcess&) = delete;
    ServiceProcess& operator=(const ServiceProcess&) = delete;

    std::uint16_t port() const { return port_; }
    bool running() const { return pid_ > 0; }
    std::string log() const;

    // Waits (bounded) until /readyz answers 200; false when the process
    // exited or never got ready.
    bool waitReady();
    // SIGKILL, then reaps it.
    void kill();

private:
    pid_t pid_ = -1;
    std::uint16_t port_ = 0;
    std::filesystem::path logPath_;
};

}  // namespace strovik::test
