/*
 * Turns the text of a proxy list into entries and keeps the pool from which healthy entries are
 * drawn. Text flows from a file through the line parser into a vector, which the pool converts
 * into an immutable list and a matching identity index before taking its lock, then swaps in as a
 * pair. The blacklist refers to proxies by index, so it is only meaningful for the list published
 * with it; a swap either empties it or translates it. Loading tolerates rejected lines, while
 * reloading a running pool refuses the whole text if one is rejected.
 */
#include "proxy/proxy_list.hpp"

#include "platform/net.hpp"
#include "platform/random.hpp"
#include "platform/text.hpp"

#include <sodium.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <utility>

namespace strovik {

namespace {

// A list this large is a mistake (a wrong path such as a device file), not a
// proxy list; refusing it keeps start-up from swallowing memory.
constexpr std::size_t kMaxListBytes = 64u << 20;

Result<std::string> readWholeFile(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return Error("open " + path + ": " + errnoText(errno));
    // Closes the descriptor on each way out of the function, the error returns included.
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    std::string data;
    char buf[64 * 1024];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            // A signal arrived before any byte was read; nothing is lost by asking again.
            if (errno == EINTR) continue;
            return Error("read " + path + ": " + errnoText(errno));
        }
        if (n == 0) break;
        // Tested before the append, so data never grows past the limit, even for a source that
        // never reports its end.
        if (data.size() + static_cast<std::size_t>(n) > kMaxListBytes) return Error("read " + path + ": file too large");
        data.append(buf, static_cast<std::size_t>(n));
    }
    return data;
}

// Every line of a list file, in order; a rejected one is handed to
// onRejected with its number and reason and left out.
template <class OnRejected>
std::vector<ProxyEntry> parseProxyListWith(std::string_view text, OnRejected onRejected) {
    std::vector<ProxyEntry> entries;
    std::int64_t lineNo = 0;
    // The part after the last newline is a line too: "a\nb" takes two passes, and "a\n" also takes
    // two, the second with an empty line that is skipped.
    for (bool more = true; more;) {
        auto nl = text.find('\n');
        std::string_view raw = text.substr(0, nl);
        more = nl != std::string_view::npos;
        if (more) text.remove_prefix(nl + 1);
        // Counted before blank and comment lines are skipped, so the number matches what an editor
        // shows.
        ++lineNo;
        std::string_view line = trimSpace(raw);
        if (line.empty() || line.front() == '#') continue;
        auto e = parseProxyLine(line);
        if (!e) {
            onRejected(lineNo, e.error());
            continue;
        }
        e->line = lineNo;
        entries.push_back(std::move(*e));
    }
    return entries;
}

}  // namespace

namespace {

// The line number is left out, so a proxy that moved within the file is still the same proxy. Host
// "a" with port "80" and no credentials gives "1:a2:800:0:".
std::string identityOf(const ProxyEntry& e) {
    std::string id;
    // Each field with its length in front: no two different entries join to
    // the same text, whatever bytes their fields hold.
    for (const std::string* part : {&e.host, &e.port, &e.username, &e.password})
        id.append(std::to_string(part->size())).append(":").append(*part);
    return id;
}

}  // namespace

// Builds the list and its index in one pass. When an entry occurs twice, emplace leaves the first
// index in place, while both copies stay in the list and can be drawn.
ProxyPool::Published ProxyPool::publishable(std::vector<ProxyEntry> entries) {
    auto list = std::make_shared<List>();
    auto index = std::make_shared<Index>();
    list->reserve(entries.size());
    index->reserve(entries.size());
    for (auto& e : entries) {
        // Must come before the move below, which empties the strings the identity is made of; the
        // list's size is at this point the index the entry is about to get.
        index->emplace(identityOf(e), static_cast<std::int64_t>(list->size()));
        list->push_back(std::make_shared<const ProxyEntry>(std::move(e)));
    }
    return {std::move(list), std::move(index)};
}

std::optional<std::int64_t> ProxyPool::indexOf(const ProxyEntry& e) const {
    auto it = index_->find(identityOf(e));
    if (it == index_->end()) return std::nullopt;
    return it->second;
}

// Starts with empty containers rather than null pointers, so the other methods need no null check.
// A random source that fails to start is only remembered here and reported by
// pickRandomHealthyProxy.
ProxyPool::ProxyPool() : list_(std::make_shared<const List>()), index_(std::make_shared<const Index>()) {
    randomReady_ = initRandomSource();
}

void ProxyPool::replace(std::vector<ProxyEntry> entries) {
    Published fresh = publishable(std::move(entries));
    std::unordered_map<std::int64_t, ProxyTime> emptyBlacklist;
    {
        std::lock_guard lock(mu_);
        list_.swap(fresh.list);
        index_.swap(fresh.index);
        // Swapped under the same lock as the list, since the old indexes would otherwise bar
        // unrelated proxies of the new one.
        blacklist_.swap(emptyBlacklist);
    }
    // The old list and blacklist are freed here, outside the lock.
}

// Carries the blacklist over by identity: a proxy barred at old index 4 and now listed at index 1
// gets its instant stored under 1. The new list is built before the lock is taken, so picks wait
// only for the translation and the swaps.
void ProxyPool::reload(std::vector<ProxyEntry> entries) {
    Published fresh = publishable(std::move(entries));
    std::unordered_map<std::int64_t, ProxyTime> kept;
    {
        std::lock_guard lock(mu_);
        // One look-up per blacklisted proxy, in the new list's index.
        for (const auto& [idx, until] : blacklist_) {
            // blacklistProxy stores whatever index it is given, so one outside the list has to be
            // skipped before it is used as a subscript.
            if (idx < 0 || static_cast<std::size_t>(idx) >= list_->size()) continue;
            auto at = fresh.index->find(identityOf(*(*list_)[static_cast<std::size_t>(idx)]));
            if (at != fresh.index->end()) kept.insert_or_assign(at->second, until);
        }
        // Swapped only after the loop, which needs the old list to turn old indexes into
        // identities.
        list_.swap(fresh.list);
        index_.swap(fresh.index);
        blacklist_.swap(kept);
    }
}

// Collects the indexes that are free at `now` and draws one of them, so the cost grows with the
// list. Expired blacklist entries are ignored, not erased.
Result<PickedProxy> ProxyPool::pickRandomHealthyProxy(ProxyTime now) {
    std::lock_guard lock(mu_);
    if (list_->empty()) return Error("no proxies configured");
    std::vector<std::int64_t> healthy;
    healthy.reserve(list_->size());
    for (std::size_t i = 0; i < list_->size(); ++i) {
        auto idx = static_cast<std::int64_t>(i);
        auto it = blacklist_.find(idx);
        // The stored instant itself still counts as blacklisted; the proxy is free again only
        // after it. health() has to use the same comparison.
        if (it == blacklist_.end() || now > it->second) healthy.push_back(idx);
    }
    if (healthy.empty()) return Error("no healthy proxies (all blacklisted)");
    if (!randomReady_) return Error("random source unavailable");
    // The draw takes a 32-bit bound, and a larger count would be cut down by the cast below.
    if (healthy.size() > UINT32_MAX) return Error("too many proxies for the random source");
    // Gives a value from 0 to size - 1, each equally likely; the empty case was turned away above.
    std::uint32_t r = randombytes_uniform(static_cast<std::uint32_t>(healthy.size()));
    std::int64_t idx = healthy[r];
    return PickedProxy{idx, (*list_)[static_cast<std::size_t>(idx)]};
}

void ProxyPool::blacklistProxy(std::int64_t idx, ProxyTime until) {
    std::lock_guard lock(mu_);
    blacklist_.insert_or_assign(idx, until);
}

// Takes a pick rather than a bare index, so it stays correct when the list was swapped between the
// pick and the failure.
void ProxyPool::blacklistPick(const PickedProxy& pick, ProxyTime until) {
    if (!pick.p) return;
    std::lock_guard lock(mu_);
    const auto at = static_cast<std::size_t>(pick.idx);
    // Each publication allocates new entries, so the same pointer at the same index proves the
    // pick is from the current list, and no identity text has to be built.
    if (pick.idx >= 0 && at < list_->size() && (*list_)[at] == pick.p) {
        blacklist_.insert_or_assign(pick.idx, until);
        return;
    }
    if (auto now = indexOf(*pick.p)) blacklist_.insert_or_assign(*now, until);
}

std::optional<ProxyTime> ProxyPool::blacklistedUntil(std::int64_t idx) {
    std::lock_guard lock(mu_);
    auto it = blacklist_.find(idx);
    if (it == blacklist_.end()) return std::nullopt;
    return it->second;
}

std::size_t ProxyPool::size() {
    std::lock_guard lock(mu_);
    return list_->size();
}

ProxyHealth ProxyPool::health(ProxyTime now) {
    std::lock_guard lock(mu_);
    ProxyHealth h;
    for (const auto& [idx, until] : blacklist_) {
        // The same test as a pick's; an entry of an older list is not counted.
        if (idx >= 0 && static_cast<std::size_t>(idx) < list_->size() && !(now > until)) ++h.blacklisted;
    }
    // Cannot go below zero: the map holds an index once, and only those inside the list were
    // counted.
    h.healthy = list_->size() - h.blacklisted;
    return h;
}

std::unique_ptr<ProxyPool> newProxyPool() { return std::make_unique<ProxyPool>(); }

Result<void> loadProxies(ProxyPool& pool, const std::string& path) {
    auto data = readWholeFile(path);
    if (!data) return wrapError("failed to read proxy list", data.error());
    std::vector<ProxyEntry> entries = parseProxyList(*data);
    if (entries.empty()) return Error("no valid proxies loaded");
    pool.replace(std::move(entries));
    return {};
}

Result<std::size_t> reloadProxies(ProxyPool& pool, const std::string& path) {
    auto data = readWholeFile(path);
    if (!data) return wrapError("failed to read proxy list", data.error());
    // Keeps the first rejection only; parsing still runs to the end of the text.
    std::optional<Error> rejected;
    std::vector<ProxyEntry> entries = parseProxyListWith(*data, [&](std::int64_t lineNo, const Error&) {
        // The reason would quote the line, and a mistyped line may hold a password.
        if (!rejected) rejected = Error("line " + std::to_string(lineNo) + " is not [user:password@]host:port");
    });
    if (rejected) return wrapError("proxy list " + path, *rejected);
    if (entries.empty()) return Error("no valid proxies loaded");
    // Taken before the move, after which the vector no longer tells the count.
    const std::size_t n = entries.size();
    pool.reload(std::move(entries));
    return n;
}

std::vector<ProxyEntry> parseProxyList(std::string_view text) {
    return parseProxyListWith(text, [](std::int64_t, const Error&) {});
}

// The shared splitter decides what is accepted; everything after the first line only finds the
// wording for an address already refused.
Result<HostPort> splitHostPortStrict(std::string_view s) {
    if (auto hp = splitHostPort(s)) return std::move(*hp);
    // Only the reason is worked out here; the split itself is the shared one.
    auto fail = [&](std::string_view why) {
        return Error("address " + std::string(s) + ": " + std::string(why));
    };
    auto colon = s.rfind(':');
    if (colon == std::string_view::npos) return fail("missing port in address");
    if (!s.empty() && s[0] == '[') {
        auto end = s.find(']');
        if (end == std::string_view::npos) return fail("missing ']' in address");
        if (end + 1 == s.size()) return fail("missing port in address");
        if (end + 1 != colon) {
            // "[::1]:80:90" has a colon right after the bracket but another one later; "[::1]x:80"
            // has something else there and counts as lacking a port.
            if (s[end + 1] == ':') return fail("too many colons in address");
            return fail("missing port in address");
        }
        if (s.find('[', 1) != std::string_view::npos) return fail("unexpected '[' in address");
        return fail("unexpected ']' in address");
    }
    // An IPv6 host written without brackets, such as ::1:80, ends here.
    if (s.substr(0, colon).find(':') != std::string_view::npos) return fail("too many colons in address");
    if (s.find('[') != std::string_view::npos) return fail("unexpected '[' in address");
    return fail("unexpected ']' in address");
}

// Splits at the last '@' and then at the first ':' before it, so a password may hold both:
// "u:p@x:y@h:1080" gives user "u", password "p@x:y" and address "h:1080". The line number stays 0
// until parseProxyListWith sets it.
Result<ProxyEntry> parseProxyLine(std::string_view line) {
    ProxyEntry e;
    std::string_view addr = line;
    if (auto at = line.rfind('@'); at != std::string_view::npos) {
        std::string_view cred = line.substr(0, at);
        addr = line.substr(at + 1);
        // A user name without its colon, or an empty one, leaves the entry without credentials.
        if (auto colon = cred.find(':'); colon != std::string_view::npos && colon > 0) {
            e.username = std::string(cred.substr(0, colon));
            e.password = std::string(cred.substr(colon + 1));
        }
    }
    auto hp = splitHostPortStrict(addr);
    if (!hp) return hp.error();
    e.host = std::move(hp->host);
    e.port = std::move(hp->port);
    return e;
}

std::string proxyKey(const ProxyEntry& p) { return joinHostPort(p.host, p.port); }

std::string proxyDisplayId(std::int64_t idx, const ProxyEntry* p) {
    if (p != nullptr && p->line > 0) return std::to_string(p->line);
    return std::to_string(idx + 1);
}

}  // namespace strovik
