// Debian's PostgreSQL started by a test: a fresh cluster in a temporary
// directory, listening on 127.0.0.1 with a free port and a password login,
// its unix socket inside the directory; stopped by its own process id.
// Under root the cluster runs as the `postgres` system user, since the
// server refuses to run as root.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace strovik::test {

class PostgresServer {
public:
    static constexpr const char* kUser = "strovik";
    static constexpr const char* kPassword = "strovik-Pg-pw1";
    static constexpr const char* kDatabase = "strovik";

    // Null when the server's binaries are installed; otherwise why the tests should skip.
    static std::optional<std::string> missingReason();

    // Makes a cluster, starts it and waits until it takes logins. On failure
    // returns null and puts the reason (with the server's own output) in `error`.
    static std::unique_ptr<PostgresServer> start(std::string& error);

    ~PostgresServer();
    PostgresServer(const PostgresServer&) = delete;
    PostgresServer& operator=(const PostgresServer&) = delete;

    // postgresql://strovik:<password>@127.0.0.1:<port>/strovik
    std::string url() const;
    std::uint16_t port() const { return port_; }
    pid_t pid() const { return pid_; }

    // Ends the server at once (immediate shutdown): clients see their
    // connections drop, new ones are refused.
    void kill();
    // Starts a server again on the same directory and port (after kill()).
    bool restart(std::string& error);
    // SIGSTOP / SIGCONT to the server and its backends: connections stay open and hang.
    void pause();
    void resume();
    // What the server has written to its log so far.
    std::string log() const;

private:
    PostgresServer() = default;
    bool launch(std::string& error);
    void stop();

    pid_t pid_ = -1;
    std::uint16_t port_ = 0;
    std::string bin_;
    std::string dir_;
};

}  // namespace strovik::test
