#include "service/config.hpp"

#include "platform/log.hpp"
#include "platform/net.hpp"
#include "service/cors.hpp"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <utility>
#include <vector>

namespace strovik {

std::string getenvDefault(const char* key, std::string_view def) {
    const char* v = std::getenv(key);
    if (v == nullptr || *v == '\0') return std::string(def);
    return v;
}

// A value that was set but cannot be read would otherwise fall back to the
// default without a trace. Only numbers and booleans come here, never a
// secret, so the value is shown as it was given.
void warnUnreadable(const char* key, std::string_view value, std::string_view kind, std::string_view fallback) {
    logf("WARNING: {}=\"{}\" is not {}; using {}", key, value, kind, fallback);
}

bool getenvBool(const char* key, bool def) {
    const char* v = std::getenv(key);
    if (v == nullptr || *v == '\0') return def;
    std::string_view s(v);
    for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"})
        if (s == t) return true;
    for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"})
        if (s == f) return false;
    warnUnreadable(key, s, "a boolean", def ? "true" : "false");
    return def;
}

std::int64_t getenvInt(const char* key, std::int64_t def) {
    const char* v = std::getenv(key);
    if (v == nullptr || *v == '\0') return def;
    if (auto n = parseInt64(v)) return *n;
    warnUnreadable(key, v, "an integer", std::to_string(def));
    return def;
}

namespace {

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

std::string_view trimBlanks(std::string_view s) {
    while (!s.empty() && isBlank(s.front())) s.remove_prefix(1);
    while (!s.empty() && isBlank(s.back())) s.remove_suffix(1);
    return s;
}

bool validKey(std::string_view k) {
    if (k.empty()) return false;
    for (char c : k) {
        bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.';
        if (!ok) return false;
    }
    return !(k[0] >= '0' && k[0] <= '9');
}

// One value after the "=": quoted (single: literal; double: with escapes) or
// bare (an inline comment starts at " #").
std::optional<std::string> parseValue(std::string_view v) {
    v = trimBlanks(v);
    if (v.empty()) return std::string();
    char q = v.front();
    if (q == '\'' || q == '"') {
        std::string out;
        std::size_t i = 1;
        for (; i < v.size(); ++i) {
            char c = v[i];
            if (c == q) break;
            if (q == '"' && c == '\\' && i + 1 < v.size()) {
                char e = v[++i];
                switch (e) {
                    case 'n': out.push_back('\n'); break;
                    case 'r': out.push_back('\r'); break;
                    case 't': out.push_back('\t'); break;
                    default: out.push_back(e); break;
                }
                continue;
            }
            out.push_back(c);
        }
        if (i >= v.size()) return std::nullopt;  // unterminated quote
        std::string_view rest = trimBlanks(v.substr(i + 1));
        if (!rest.empty() && rest.front() != '#') return std::nullopt;
        return out;
    }
    auto hash = v.find(" #");
    if (hash != std::string_view::npos) v = v.substr(0, hash);
    return std::string(trimBlanks(v));
}

}  // namespace

std::optional<std::vector<std::pair<std::string, std::string>>> parseDotenv(std::string_view text, DotenvFault* fault) {
    std::vector<std::pair<std::string, std::string>> assignments;
    std::size_t pos = 0;
    std::size_t lineNo = 0;
    auto malformed = [&](std::string_view key) {
        if (fault != nullptr) *fault = DotenvFault{lineNo, std::string(key)};
        return std::nullopt;
    };
    while (pos <= text.size()) {
        ++lineNo;
        auto nl = text.find('\n', pos);
        std::string_view line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
        pos = nl == std::string_view::npos ? text.size() + 1 : nl + 1;
        line = trimBlanks(line);
        if (line.empty() || line.front() == '#') continue;
        if (line.substr(0, 7) == "export " || line.substr(0, 7) == "export\t") line = trimBlanks(line.substr(7));
        auto eq = line.find('=');
        if (eq == std::string_view::npos) return malformed({});
        std::string_view key = trimBlanks(line.substr(0, eq));
        if (!validKey(key)) return malformed({});
        auto value = parseValue(line.substr(eq + 1));
        if (!value) return malformed(key);
        assignments.emplace_back(std::string(key), std::move(*value));
    }
    return assignments;
}

bool applyDotenv(std::string_view text, DotenvFault* fault) {
    auto assignments = parseDotenv(text, fault);
    if (!assignments) return false;
    for (auto& [k, v] : *assignments) ::setenv(k.c_str(), v.c_str(), /*overwrite=*/0);
    return true;
}

namespace {

void loadDotenvFile() {
    std::ifstream in(".env", std::ios::binary);
    if (!in) return;
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return;
    // The file is applied all or nothing; the warning names the line and its
    // variable, never the text, which may be a secret.
    DotenvFault fault;
    if (applyDotenv(text, &fault)) return;
    if (fault.key.empty())
        logf("WARNING: .env line {} is not NAME=value; the file is ignored", fault.line);
    else
        logf("WARNING: .env line {} ({}) has an unreadable value; the file is ignored", fault.line, fault.key);
}

std::int64_t positiveOr(std::int64_t v, std::int64_t def) { return v > 0 ? v : def; }

}  // namespace

Config loadConfig() {
    loadDotenvFile();
    Config c;
    c.httpAddr = getenvDefault("HTTP_ADDR", "0.0.0.0");
    c.httpPort = getenvDefault("HTTP_PORT", "8080");
    c.logEnabled = getenvBool("LOG_ENABLED", false);
    c.useProxy = getenvBool("USE_PROXY", false);
    std::string mode = getenvDefault("DNS_MODE", "udp");
    if (auto transport = dnsTransportOf(mode)) {
        c.dnsMode = *transport;
    } else {
        if (mode == "doh" || mode == "dot")
            logf("WARNING: DNS_MODE={} is not implemented; using UDP with DNS_ADDR/DNS_PORT", mode);
        c.dnsMode = DnsTransport::udp;
    }
    c.dnsServer = getenvDefault("DNS_ADDR", kDefaultDnsServer);
    c.dnsPort = getenvDefault("DNS_PORT", "53");
    c.proxyListPath = getenvDefault("PROXY_LIST_PATH", "./proxy.txt");
    c.proxyBlacklistMinutes = getenvInt("PROXY_BLACKLIST_MINUTES", 10);
    c.proxyMaxAttempts = positiveOr(getenvInt("PROXY_MAX_ATTEMPTS", 3), 3);
    c.requestTimeoutSeconds = positiveOr(getenvInt("REQUEST_TIMEOUT_SECONDS", 5), 5);
    // Beyond a day a request deadline only risks overflowing the clock.
    if (c.requestTimeoutSeconds > 86400) c.requestTimeoutSeconds = 86400;
    c.iconFsPath = getenvDefault("ICON_FS_PATH", "./mcicc");
    c.iconBaseUrl = getenvDefault("ICON_BASE_URL", "");
    c.iconDbPath = getenvDefault("ICON_DB_PATH", "./iconcache.db");
    c.iconDbUrl = getenvDefault("ICON_DB_URL", "");
    c.iconMaxBytes = positiveOr(getenvInt("ICON_MAX_BYTES", 256 * 1024), 256 * 1024);
    c.iconMaxVersions = std::max<std::int64_t>(getenvInt("ICON_MAX_VERSIONS", 0), 0);
    c.iconDirListing = getenvBool("ICON_DIR_LISTING", true);
    c.headerTimeoutSeconds = positiveOr(getenvInt("HTTP_HEADER_TIMEOUT_SECONDS", 10), 10);
    c.bodyTimeoutSeconds = positiveOr(getenvInt("HTTP_BODY_TIMEOUT_SECONDS", 10), 10);
    c.idleTimeoutSeconds = positiveOr(getenvInt("HTTP_IDLE_TIMEOUT_SECONDS", 60), 60);
    c.maxHeaderBytes = positiveOr(getenvInt("HTTP_MAX_HEADER_BYTES", 16 * 1024), 16 * 1024);
    c.maxBodyBytes = positiveOr(getenvInt("HTTP_MAX_BODY_BYTES", 64 * 1024), 64 * 1024);
    c.maxConnections = positiveOr(getenvInt("HTTP_MAX_CONNECTIONS", 0), 0);
    c.replyMemoryBudgetBytes =
        positiveOr(getenvInt("REPLY_MEMORY_BUDGET_BYTES", 256LL * 1024 * 1024), 256LL * 1024 * 1024);
    c.maxRunsInFlight = positiveOr(getenvInt("MAX_RUNS_IN_FLIGHT", 20000), 20000);
    c.maxRunsPerClient = positiveOr(getenvInt("MAX_RUNS_PER_CLIENT", 0), 0);
    c.resultCacheSeconds = std::max<std::int64_t>(getenvInt("RESULT_CACHE_SECONDS", 0), 0);
    // Like the request deadline: past a day only the clock arithmetic is at risk.
    if (c.resultCacheSeconds > 86400) c.resultCacheSeconds = 86400;
    c.resultCacheMaxEntries = positiveOr(getenvInt("RESULT_CACHE_MAX_ENTRIES", 10000), 10000);
    c.resultCacheMaxBytes =
        positiveOr(getenvInt("RESULT_CACHE_MAX_BYTES", 64LL * 1024 * 1024), 64LL * 1024 * 1024);
    // A list meant to protect must not be dropped for a typo.
    auto deny = AddressRanges::parse(getenvDefault("TARGET_DENY", ""));
    if (!deny) fatal("invalid TARGET_DENY: " + deny.error().text());
    c.targetDeny = std::move(*deny);
    // An origin no browser can send would lock every page out unnoticed.
    auto cors = parseCorsOrigins(getenvDefault("CORS_ALLOW_ORIGINS", ""));
    if (!cors) fatal("invalid CORS_ALLOW_ORIGINS: " + cors.error().text());
    c.corsAllowOrigins = std::move(*cors);
    c.metricsEnabled = getenvBool("METRICS", true);
    c.accessLog = accessLogFormatOf(getenvDefault("ACCESS_LOG", "off")).value_or(AccessLogFormat::off);
    return c;
}

std::optional<std::uint16_t> parseListenPort(std::string_view text) {
    if (text.empty()) return std::nullopt;
    std::uint32_t port = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        port = port * 10 + static_cast<std::uint32_t>(c - '0');
        if (port > 65535) return std::nullopt;
    }
    if (port == 0) return std::nullopt;
    return static_cast<std::uint16_t>(port);
}

std::string settingsHelp() {
    return R"(strovik: reports the status of Minecraft servers over HTTP (POST /mc/status).

Settings (environment variables, or a .env file in the working directory;
a variable already in the environment wins over the file):

  variable                     default           meaning
  HTTP_ADDR                    0.0.0.0           address to listen on
  HTTP_PORT                    8080              port to listen on (1-65535)
  LOG_ENABLED                  false             write informational log lines to stderr
  USE_PROXY                    false             route game queries and port-80 probes through SOCKS5 proxies
  DNS_MODE                     udp               transport of DNS queries: udp or tcp
  DNS_ADDR                     9.9.9.9           DNS server to ask (host name or IP literal)
  DNS_PORT                     53                port of the DNS server
  PROXY_LIST_PATH              ./proxy.txt       proxy list, read at start-up when USE_PROXY is set and
                                                 again on SIGHUP
  PROXY_BLACKLIST_MINUTES      10                minutes a failed proxy stays out of use (<= 0: 10)
  PROXY_MAX_ATTEMPTS           3                 proxies tried per connection (<= 0: 3)
  REQUEST_TIMEOUT_SECONDS      5                 deadline of one status request (<= 0: 5)
  ICON_FS_PATH                 ./mcicc           directory of stored favicons, served under /iconcache/
  ICON_BASE_URL                (empty)           public base link of /iconcache/; empty turns icon storing off
  ICON_DB_PATH                 ./iconcache.db    SQLite index of the stored favicons
  ICON_DB_URL                  (empty)           PostgreSQL URI (postgresql://user:password@host:port/db): favicons are
                                                 stored in and served from it, shared by every instance; empty: SQLite
  ICON_MAX_BYTES               262144            larger favicons (decoded) are not stored (<= 0: 262144)
  ICON_MAX_VERSIONS            0                 favicon versions kept per server; older ones are removed (0: all)
  ICON_DIR_LISTING             true              list directories under /iconcache/; false answers them 404
  HTTP_HEADER_TIMEOUT_SECONDS  10                time allowed to send a request's headers
  HTTP_BODY_TIMEOUT_SECONDS    10                time allowed to send a request's body
  HTTP_IDLE_TIMEOUT_SECONDS    60                idle keep-alive connections are closed after this
  HTTP_MAX_HEADER_BYTES        16384             larger header blocks are refused (431)
  HTTP_MAX_BODY_BYTES          65536             larger bodies are answered 400 "invalid json"
  HTTP_MAX_CONNECTIONS         (open files)      connections beyond this are closed at once; unset: what the
                                                 open-files limit leaves 4 descriptors each for, at most 20000
  REPLY_MEMORY_BUDGET_BYTES    268435456         bytes of game-server replies held at once; a query past it
                                                 fails with "reply memory budget exhausted"
  MAX_RUNS_IN_FLIGHT           20000             status requests beyond this many in progress get 503
  MAX_RUNS_PER_CLIENT          0                 status requests in progress per client address beyond this
                                                 get 429 (0: no limit)
  RESULT_CACHE_SECONDS         0                 seconds a finished status answer is reused for the same
                                                 request; identical requests meanwhile share one run (0: off)
  RESULT_CACHE_MAX_ENTRIES     10000             answers the result cache holds at most (<= 0: 10000)
  RESULT_CACHE_MAX_BYTES       67108864          bytes of answers the result cache holds at most (<= 0: 67108864)
  TARGET_DENY                  (empty)           comma-separated CIDR ranges (or "private") never queried or probed;
                                                 an unreadable entry stops start-up
  CORS_ALLOW_ORIGINS           (empty)           comma-separated origins (scheme://host[:port]) or "*" whose pages
                                                 may call /mc/status; empty: no CORS headers
  METRICS                      true              serve GET /metrics (Prometheus text format); false: no route
  ACCESS_LOG                   off               one line per answered request on stdout: off, text or json;
                                                 when on, every answer carries an X-Request-Id header

Commands:
  strovik migrate-icons        copy the favicons of ICON_DB_PATH and ICON_FS_PATH into ICON_DB_URL's
                               PostgreSQL store (safe to repeat) and print what was copied
)";
}

}  // namespace strovik
