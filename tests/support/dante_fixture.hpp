// Debian's dante-server (danted) started on 127.0.0.1 with a generated
// configuration, with or without user name/password authentication, allowing
// CONNECT and UDP ASSOCIATE; stopped by its own process id.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace strovik::test {

class DanteProxy {
public:
    static constexpr const char* kBinary = "/usr/sbin/danted";
    // The system account the authenticating proxy checks against (created when missing).
    static constexpr const char* kUser = "strovikproxy";
    static constexpr const char* kPassword = "strovik-Test-pw1";

    // Null when danted is installed; otherwise why the tests should skip.
    static std::optional<std::string> missingReason();

    // Starts a proxy and waits until its port accepts connections. On failure
    // returns null and puts the reason (with danted's own output) in `error`.
    static std::unique_ptr<DanteProxy> start(bool withAuth, std::string& error);

    ~DanteProxy();
    DanteProxy(const DanteProxy&) = delete;
    DanteProxy& operator=(const DanteProxy&) = delete;

    std::uint16_t port() const { return port_; }
    pid_t pid() const { return pid_; }
    bool withAuth() const { return withAuth_; }
    // A proxy list line for this proxy, with the credentials when it needs them.
    std::string line() const;
    // What danted has written to its log so far.
    std::string log() const;

private:
    DanteProxy() = default;
    void stop();

    pid_t pid_ = -1;
    std::uint16_t port_ = 0;
    bool withAuth_ = false;
    std::string dir_;
};

}  // namespace strovik::test
