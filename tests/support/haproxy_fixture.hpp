// Debian's HAProxy started on 127.0.0.1 in front of a few loopback HTTP
// servers, from a generated configuration with fast health checks on
// /readyz; stopped by its own process id.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace strovik::test {

class HaproxyBalancer {
public:
    static constexpr const char* kBinary = "/usr/sbin/haproxy";

    // Null when haproxy is installed; otherwise why the tests should skip.
    static std::optional<std::string> missingReason();

    // Starts HAProxy balancing over 127.0.0.1:<each of backendPorts> and
    // waits until its port accepts connections. On failure returns null and
    // puts the reason (with HAProxy's own output) in `error`.
    static std::unique_ptr<HaproxyBalancer> start(const std::vector<std::uint16_t>& backendPorts, std::string& error);

    ~HaproxyBalancer();
    HaproxyBalancer(const HaproxyBalancer&) = delete;
    HaproxyBalancer& operator=(const HaproxyBalancer&) = delete;

    std::uint16_t port() const { return port_; }
    pid_t pid() const { return pid_; }
    // What HAProxy has written so far (start-up alerts, server state changes).
    std::string log() const;

private:
    HaproxyBalancer() = default;
    void stop();

    pid_t pid_ = -1;
    std::uint16_t port_ = 0;
    std::string dir_;
};

}  // namespace strovik::test
