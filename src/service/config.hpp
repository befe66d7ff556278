// The settings of the process, read once at start-up from the environment
// (after the optional .env file) and never changed afterwards.
#pragma once

#include "platform/address_ranges.hpp"
#include "resolve/dns_transport.hpp"
#include "service/access_log.hpp"

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <optional>
#include <utility>
#include <vector>

namespace strovik {

inline constexpr std::string_view kDefaultDnsServer = "9.9.9.9";

struct Config {
    std::string httpAddr = "0.0.0.0";
    std::string httpPort = "8080";
    bool logEnabled = false;
    bool useProxy = false;
    DnsTransport dnsMode = DnsTransport::udp;
    std::string dnsServer = std::string(kDefaultDnsServer);
    std::string dnsPort = "53";
    std::string proxyListPath = "./proxy.txt";
    std::int64_t proxyBlacklistMinutes = 10;
    std::int64_t proxyMaxAttempts = 3;
    std::int64_t requestTimeoutSeconds = 5;
    std::string iconFsPath = "./mcicc";
    std::string iconBaseUrl;
    std::string iconDbPath = "./iconcache.db";
    // PostgreSQL connection URI of a store several instances share; empty: SQLite and ICON_FS_PATH.
    std::string iconDbUrl;
    // Larger decoded favicons are not stored; game favicons are 64x64 images.
    std::int64_t iconMaxBytes = 256 * 1024;
    // Versions kept per server identity; older ones lose row and file. 0: all.
    std::int64_t iconMaxVersions = 0;
    // Off: /iconcache/ serves files only; a directory is not found.
    bool iconDirListing = true;

    // Limits of the HTTP server that keep slow or oversized clients from
    // holding a connection or memory.
    std::int64_t headerTimeoutSeconds = 10;
    std::int64_t bodyTimeoutSeconds = 10;
    std::int64_t idleTimeoutSeconds = 60;
    std::int64_t maxHeaderBytes = 16 * 1024;
    std::int64_t maxBodyBytes = 64 * 1024;
    // 0: as many as the open-files limit leaves room for, at most 20000.
    std::int64_t maxConnections = 0;

    // Load limits of the status endpoint: bytes of game-server replies held
    // at once, status runs in flight, and runs in flight per client address
    // (0: no per-client limit).
    std::int64_t replyMemoryBudgetBytes = 256LL * 1024 * 1024;
    std::int64_t maxRunsInFlight = 20000;
    std::int64_t maxRunsPerClient = 0;

    // The result cache of the status endpoint: seconds a finished answer is
    // reused for the same request (0: no cache, no shared runs, no cache
    // headers), and its bounds in answers and in bytes.
    std::int64_t resultCacheSeconds = 0;
    std::int64_t resultCacheMaxEntries = 10000;
    std::int64_t resultCacheMaxBytes = 64LL * 1024 * 1024;

    // Query targets (game servers, port-80 probes) in these ranges are
    // refused before anything is sent; the DNS server and the proxies are
    // the operator's own and not checked.
    AddressRanges targetDeny;

    // Browser origins (scheme://host[:port], lower case) allowed to call the
    // status endpoint across origins; "*" alone: any. Empty: no CORS headers.
    std::vector<std::string> corsAllowOrigins;

    // GET /metrics in the Prometheus text format; off: no route, nothing counted.
    bool metricsEnabled = true;
    // One line per answer on stdout, and an X-Request-Id header on each.
    AccessLogFormat accessLog = AccessLogFormat::off;
};

// Applies the .env file of the working directory (all or nothing), then
// reads every setting from the environment.
Config loadConfig();

std::string getenvDefault(const char* key, std::string_view def);
// A set value that does not parse gives `def` and one warning line naming the
// variable.
bool getenvBool(const char* key, bool def);
std::int64_t getenvInt(const char* key, std::int64_t def);

// Where a dotenv text went wrong: the 1-based line, and the variable when the
// line got as far as naming one.
struct DotenvFault {
    std::size_t line = 0;
    std::string key;
};

// The assignments of a dotenv text, or nothing when any line is malformed
// (then *fault, when given, says which).
std::optional<std::vector<std::pair<std::string, std::string>>> parseDotenv(std::string_view text,
                                                                            DotenvFault* fault = nullptr);

// Parses a dotenv text; on a syntax error anywhere returns false and sets nothing.
// Variables already present in the environment (even when empty) are kept.
bool applyDotenv(std::string_view text, DotenvFault* fault = nullptr);

// The port number of an HTTP_PORT text: decimal digits only, 1 to 65535.
// Anything else (a sign, a service name, a number that would wrap) is
// nothing, so the listener refuses it instead of binding a port nobody asked
// for.
std::optional<std::uint16_t> parseListenPort(std::string_view text);

// The settings table printed by --help and kept in the README.
std::string settingsHelp();

}  // namespace strovik
