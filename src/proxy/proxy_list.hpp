// The operator's proxy list and its health: a blacklist of entries that
// failed recently, all behind one lock that is never held across I/O.
#pragma once

#include "platform/net.hpp"
#include "platform/result.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace strovik {

using ProxyTime = std::chrono::steady_clock::time_point;

// One accepted line of the list file. Never changed once the list is published.
struct ProxyEntry {
    std::string host;  // without brackets for an IPv6 literal
    std::string port;  // as written; checked only when dialled
    std::string username;
    std::string password;
    std::int64_t line = 0;  // 1-based line in the file; 0 when not from a file
};

// The entry chosen by a pick. `p` stays valid whatever happens to the list later.
struct PickedProxy {
    std::int64_t idx = -1;
    std::shared_ptr<const ProxyEntry> p;
};

// The entries of the list at one instant: in use, or blacklisted.
struct ProxyHealth {
    std::size_t healthy = 0;
    std::size_t blacklisted = 0;
};

class ProxyPool {
public:
    ProxyPool();
    ProxyPool(const ProxyPool&) = delete;
    ProxyPool& operator=(const ProxyPool&) = delete;

    // Publishes a new list and starts a fresh, empty blacklist with it.
    void replace(std::vector<ProxyEntry> entries);

    // Publishes a new list in place of a running one. A proxy listed in both
    // (same address and credentials) keeps its blacklist instant under its
    // new index; the others' entries are dropped with them.
    void reload(std::vector<ProxyEntry> entries);

    // A uniform draw among the entries healthy at `now`.
    Result<PickedProxy> pickRandomHealthyProxy(ProxyTime now);

    // The last write wins, even an earlier instant.
    void blacklistProxy(std::int64_t idx, ProxyTime until);

    // Blacklists the entry of a pick wherever the current list holds it: a
    // pick made before a reload names an index of the old list, which may
    // now belong to another proxy. A proxy no longer listed is left alone.
    void blacklistPick(const PickedProxy& pick, ProxyTime until);

    // For diagnostics and tests: the instant stored for idx, if any.
    std::optional<ProxyTime> blacklistedUntil(std::int64_t idx);
    std::size_t size();
    // One pass under the lock: for reports, not for every request.
    ProxyHealth health(ProxyTime now);

private:
    using List = std::vector<std::shared_ptr<const ProxyEntry>>;
    // Identity (address and credentials) to the first index holding it, so
    // that a reload and a late blacklisting find a proxy without a scan.
    using Index = std::unordered_map<std::string, std::int64_t>;
    struct Published {
        std::shared_ptr<const List> list;
        std::shared_ptr<const Index> index;
    };
    // Built outside the lock.
    static Published publishable(std::vector<ProxyEntry> entries);
    std::optional<std::int64_t> indexOf(const ProxyEntry& e) const;  // needs mu_

    std::mutex mu_;
    std::shared_ptr<const List> list_;  // guarded by mu_
    std::shared_ptr<const Index> index_;  // guarded by mu_, always list_'s
    std::unordered_map<std::int64_t, ProxyTime> blacklist_;  // guarded by mu_
    bool randomReady_ = false;  // set once in the constructor
};

// An empty pool with an empty blacklist.
std::unique_ptr<ProxyPool> newProxyPool();

// Reads the list file into the pool (replacing its entries and blacklist).
// Fails, changing nothing, when the file cannot be read or has no usable line.
Result<void> loadProxies(ProxyPool& pool, const std::string& path);

// Reads the list file again for a running service: every non-comment line
// must be accepted, and at least one must be there; otherwise the pool keeps
// its list and the error names the first rejected line by number. On success
// returns the number of entries now in use.
Result<std::size_t> reloadProxies(ProxyPool& pool, const std::string& path);

// The entries of a whole list file's text, each with its line number; blank,
// comment and rejected lines are skipped silently.
std::vector<ProxyEntry> parseProxyList(std::string_view text);

// One trimmed, non-comment line: [user ":" pass "@"] host ":" port.
Result<ProxyEntry> parseProxyLine(std::string_view line);

// The address that is dialled: host ":" port, an IPv6 host in brackets.
std::string proxyKey(const ProxyEntry& p);

// The label shown to users: the line number, else idx + 1. Never the address.
std::string proxyDisplayId(std::int64_t idx, const ProxyEntry* p);

// host ":" port split with the usual bracket rules; the error explains why.
Result<HostPort> splitHostPortStrict(std::string_view s);

}  // namespace strovik
