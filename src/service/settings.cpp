/*
 * Translates the process's Config into the settings struct of each library, mostly by copying
 * fields, with fallbacks for DNS and the proxy blacklist time.
 */
#include "service/settings.hpp"

#include "platform/net.hpp"

#include <cstdint>
#include <utility>

namespace strovik {

DnsResolverSettings dnsResolverSettings(const Config& cfg) {
    const std::string host = cfg.dnsServer.empty() ? std::string(kDefaultDnsServer) : cfg.dnsServer;
    // Falls back separately from the host, so a configured server without a port is still asked on
    // 53.
    const std::string port = cfg.dnsPort.empty() ? std::string("53") : cfg.dnsPort;
    return DnsResolverSettings{joinHostPort(host, port), cfg.dnsMode};
}

ProxySettings proxySettings(const Config& cfg) {
    // Clamped so the span always fits a signed 64-bit count of nanoseconds.
    constexpr std::int64_t maxMinutes = INT64_MAX / (60LL * 1000 * 1000 * 1000);
    // Zero or a negative value becomes 10 minutes; a huge one is cut to 153722867 below.
    std::int64_t minutes = cfg.proxyBlacklistMinutes > 0 ? cfg.proxyBlacklistMinutes : 10;
    if (minutes > maxMinutes) minutes = maxMinutes;
    return ProxySettings{cfg.proxyMaxAttempts, std::chrono::minutes(minutes)};
}

IconStoreSettings iconStoreSettings(const Config& cfg) {
    IconStoreSettings s;
    s.dir = cfg.iconFsPath;
    s.baseUrl = cfg.iconBaseUrl;
    s.dbPath = cfg.iconDbPath;
    s.dbUrl = cfg.iconDbUrl;
    s.maxBytes = cfg.iconMaxBytes;
    s.maxVersions = cfg.iconMaxVersions;
    s.logEnabled = cfg.logEnabled;
    return s;
}

QuerySettings querySettings(const Config& cfg) { return QuerySettings{cfg.useProxy, proxySettings(cfg), cfg.targetDeny}; }

void configureApp(App& app, Config cfg) {
    // Must come before the move below, which leaves cfg's strings unspecified, possibly empty.
    app.querySettings = querySettings(cfg);
    app.cfg = std::move(cfg);
}

}  // namespace strovik
