// The settings of the process, read once at start-up from the environment
// (after the optional .env file) and never changed afterwards.
#pragma once

#include "platform/address_ranges.hpp"

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <optional>
#include <utility>
#include <vector>

namespace strovik {

// Transport of DNS queries: only "udp" or "tcp" after loading.
using DNSMode = std::string;

inline constexpr std::string_view kDefaultDNSServer = "9.9.9.9";

struct Config {
    std::string HTTPAddr = "0.0.0.0";
    std::string HTTPPort = "8080";
    bool LogEnabled = false;
    bool UseProxy = false;
    strovik::DNSMode DNSMode = "udp";
    std::string DNSServer = std::string(kDefaultDNSServer);
    std::string DNSPort = "53";
    std::string ProxyListPath = "./proxy.txt";
    std::int64_t ProxyBlacklistMinutes = 10;
    std::int64_t ProxyMaxAttempts = 3;
    std::int64_t RequestTimeoutSeconds = 5;
    std::string IconFSPath = "./mcicc";
    std::string IconBaseURL;
    std::string IconDBPath = "./iconcache.db";
    // Larger decoded favicons are not stored; game favicons are 64x64 images.
    std::int64_t IconMaxBytes = 256 * 1024;
    // Versions kept per server identity; older ones lose row and file. 0: all.
    std::int64_t IconMaxVersions = 0;

    // Limits of the HTTP server that keep slow or oversized clients from
    // holding a connection or memory.
    std::int64_t HeaderTimeoutSeconds = 10;
    std::int64_t BodyTimeoutSeconds = 10;
    std::int64_t IdleTimeoutSeconds = 60;
    std::int64_t MaxHeaderBytes = 16 * 1024;
    std::int64_t MaxBodyBytes = 64 * 1024;
    // 0: as many as the open-files limit leaves room for, at most 20000.
    std::int64_t MaxConnections = 0;

    // Load limits of the status endpoint: bytes of game-server replies held
    // at once, status runs in flight, and runs in flight per client address
    // (0: no per-client limit).
    std::int64_t ReplyMemoryBudgetBytes = 256LL * 1024 * 1024;
    std::int64_t MaxRunsInFlight = 20000;
    std::int64_t MaxRunsPerClient = 0;

    // Query targets (game servers, port-80 probes) in these ranges are
    // refused before anything is sent; the DNS server and the proxies are
    // the operator's own and not checked.
    AddressRanges TargetDeny;

    // How long a failed proxy stays out of use.
    std::chrono::nanoseconds ProxyBlacklistDuration() const;
};

// Applies the .env file of the working directory (all or nothing), then
// reads every setting from the environment.
Config LoadConfig();

std::string getenvDefault(const char* key, std::string_view def);
bool getenvBool(const char* key, bool def);
std::int64_t getenvInt(const char* key, std::int64_t def);

// The assignments of a dotenv text, or nothing when any line is malformed.
std::optional<std::vector<std::pair<std::string, std::string>>> parseDotenv(std::string_view text);

// Parses a dotenv text; on a syntax error anywhere returns false and sets nothing.
// Variables already present in the environment (even when empty) are kept.
bool applyDotenv(std::string_view text);

// The port number of an HTTP_PORT text: decimal digits only, 1 to 65535.
// Anything else (a sign, a service name, a number that would wrap) is
// nothing, so the listener refuses it instead of binding a port nobody asked
// for.
std::optional<std::uint16_t> parseListenPort(std::string_view text);

// The settings table printed by --help and kept in the README.
std::string settingsHelp();

}  // namespace strovik
