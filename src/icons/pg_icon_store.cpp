#include "icons/pg_icon_store.hpp"

#include "icons/pg_connection.hpp"
#include "icons/pg_icon_table.hpp"
#include "platform/log.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <exception>
#include <limits>
#include <mutex>
#include <utility>
#include <vector>

namespace strovik {

namespace asio = boost::asio;

namespace {

using namespace std::chrono_literals;

// Each worker holds at most one connection at a time, so this is also the
// most connections one process opens. A worker waits on the network, not
// the processor, so there are more of them than SQLite's.
constexpr int kWorkerThreads = 4;
// The connect and table set-up at start-up: no request deadline yet.
constexpr auto kOpenWait = 10s;
// A reconnect attempt while the store is down.
constexpr auto kProbeWait = 3s;
// After a failed connect, saves fail at once for this long, then one
// attempt is made; each failure in a row doubles the wait up to the last.
constexpr auto kFirstBackoff = 250ms;
constexpr auto kMaxBackoff = 5s;
// A rollback after a failed step, so the connection goes back clean.
constexpr auto kRollbackWait = 2s;
// Icons kept in memory for serving.
constexpr std::size_t kServedBytes = 8u << 20;

struct SaveJob {
    Clock::time_point deadline;
    std::string_view baseUrl;
    std::string_view serverUuid;
    std::string_view image;
    std::int64_t maxBytes;
    std::int64_t maxVersions;  // 0: unlimited
};

Error unavailable(std::string text) { return Error(ErrorCode::storeUnavailable, std::move(text)); }

class PgIconStore final : public IconStore {
public:
    PgIconStore(IconStoreSettings settings, std::unique_ptr<pg::Connection> first)
        : settings_(std::move(settings)), probe_(workers_) {
        idle_.push_back(std::move(first));
    }
    ~PgIconStore() override {
        {
            std::lock_guard lock(mu_);
            stopping_ = true;
            probe_.cancel();
        }
        workers_.join();
    }

    asio::awaitable<Result<std::string>> saveIconFromDataUrl(const Context& ctx, std::string_view serverUuid,
                                                             std::string_view dataUrl) override {
        co_return counted(co_await saveChecked(ctx, serverUuid, dataUrl), serverUuid, settings_.logEnabled);
    }

    bool available() const noexcept override { return !down_.load(std::memory_order_relaxed); }
    bool servesIcons() const noexcept override { return true; }

    asio::awaitable<Result<std::optional<StoredIcon>>> loadIcon(std::string_view fileName,
                                                                Clock::time_point deadline) override {
        const auto name = parseIconFileName(fileName);
        if (!name) co_return std::optional<StoredIcon>();
        if (auto hit = served_.find(fileName)) co_return std::move(hit);
        auto icon = co_await asio::co_spawn(
            workers_,
            [this, name, deadline]() -> asio::awaitable<Result<std::optional<StoredIcon>>> {
                co_return offloaded([&] { return load(*name, deadline); });
            },
            asio::use_awaitable);
        if (icon && *icon) served_.put(std::string(fileName), **icon);
        co_return icon;
    }

private:
    asio::awaitable<Result<std::string>> saveChecked(const Context& ctx, std::string_view serverUuid,
                                                     std::string_view dataUrl) {
        auto checked = imageToStore(settings_.baseUrl, serverUuid, dataUrl);
        if (!checked) co_return checked.error();
        const std::string_view image = *checked;
        if (image.empty()) co_return std::string();
        if (ctx.done()) co_return ctx.err();

        const SaveJob job{ctx.deadline, settings_.baseUrl, serverUuid, image, settings_.maxBytes,
                          std::max<std::int64_t>(settings_.maxVersions, 0)};
        co_return co_await asio::co_spawn(
            workers_,
            [this, &job]() -> asio::awaitable<Result<std::string>> {
                co_return offloaded([&] { return save(job); });
            },
            asio::use_awaitable);
    }

    // The worker's side never throws into the I/O thread's coroutine.
    template <class F>
    static auto offloaded(F&& f) noexcept -> decltype(f()) {
        try {
            return f();
        } catch (const std::exception& e) {
            return Error(e.what());
        } catch (...) {
            return Error("icon store: unexpected failure");
        }
    }

    struct Lease {
        std::unique_ptr<pg::Connection> conn;
        bool pooled = false;  // taken from the pool rather than just opened
    };

    // Runs `step` on a connection; when a pooled connection turns out to be
    // dead (the server restarted since it was last used), once more on a
    // fresh one: the other pooled connections are as old, so they go too.
    template <class T, class Step>
    Result<T> withConnection(Clock::time_point deadline, Step&& step) {
        for (int attempt = 0;; ++attempt) {
            auto lease = acquire(deadline);
            if (!lease) return lease.error();
            Result<T> out = step(*lease->conn);
            const bool lost = !lease->conn->usable();
            release(std::move(lease->conn));
            if (out || !lost || !lease->pooled || attempt > 0 || Clock::now() >= deadline) return out;
            std::lock_guard lock(mu_);
            idle_.clear();
        }
    }

    Result<std::optional<StoredIcon>> load(const IconName& name, Clock::time_point deadline) {
        return withConnection<std::optional<StoredIcon>>(deadline, [&](pg::Connection& c) {
            return pgtable::loadIcon(c, name.serverUuid, name.version, deadline);
        });
    }

    Result<std::string> save(const SaveJob& job) {
        // Decoding and checking need no lock; their error is reported after
        // the duplicate check, as the file store does.
        const Result<std::string> decoded = decodePngIcon(job.image, job.maxBytes);
        const std::string digest = pgtable::imageDigest(job.image);
        return withConnection<std::string>(job.deadline,
                                           [&](pg::Connection& c) { return saveOn(c, job, decoded, digest); });
    }

    // One transaction under the server's lock: the duplicate check, the
    // version choice and the row belong together, and the lock is the
    // database's, so processes on other machines wait for it too. The
    // unique constraints stand behind it.
    Result<std::string> saveOn(pg::Connection& c, const SaveJob& job, const Result<std::string>& decoded,
                               const std::string& digest) {
        struct Rollback {
            pg::Connection& c;
            ~Rollback() {
                if (c.usable() && c.inTransaction()) c.run("ROLLBACK", Clock::now() + kRollbackWait);
            }
        } rollback{c};
        if (auto err = pgtable::beginLocked(c, job.serverUuid, job.deadline)) return *err;
        auto dup = pgtable::findDuplicate(c, job.serverUuid, digest, job.deadline);
        if (!dup) return dup.error();
        if (!dup->empty()) {
            if (auto err = c.run("COMMIT", job.deadline)) return *err;
            stats_.known.fetch_add(1, std::memory_order_relaxed);
            return std::move(*dup);
        }
        if (!decoded) return decoded.error();

        auto maxVersion = pgtable::highestVersion(c, job.serverUuid, job.deadline);
        if (!maxVersion) return maxVersion.error();
        if (*maxVersion == std::numeric_limits<std::int64_t>::max()) return Error("icon version out of range");
        const std::int64_t version = *maxVersion > 0 ? *maxVersion + 1 : 1;
        const std::string link = iconLink(job.baseUrl, iconFileName(job.serverUuid, version));
        const std::string addDate = iconAddDate(std::chrono::system_clock::now());
        auto inserted = pgtable::insertRow(
            c, {job.serverUuid, version, job.image, link, addDate, digest, *decoded}, job.deadline);
        if (!inserted) return inserted.error();
        if (job.maxVersions > 0) {
            if (auto err = pgtable::retireOldVersions(c, job.serverUuid, job.maxVersions, job.deadline)) return *err;
        }
        if (auto err = c.run("COMMIT", job.deadline)) return *err;
        stats_.stored.fetch_add(1, std::memory_order_relaxed);
        return link;
    }

    // A pooled connection, or a new one; none while the store is down and
    // its back-off runs (then the reconnect attempts are the prober's).
    Result<Lease> acquire(Clock::time_point deadline) {
        {
            std::lock_guard lock(mu_);
            if (!idle_.empty()) {
                auto c = std::move(idle_.back());
                idle_.pop_back();
                return Lease{std::move(c), true};
            }
            if (down_.load()) return unavailable("icon store unreachable: " + lastError_);
        }
        auto c = pg::Connection::open(settings_.dbUrl, deadline);
        if (!c) {
            // Cut off by the request's own deadline says nothing of the server.
            if (Clock::now() < deadline) markDown(c.error());
            return c.error();
        }
        markUp();
        return Lease{std::move(*c), false};
    }

    void release(std::unique_ptr<pg::Connection> c) {
        // A connection cut off mid-statement or still in a transaction goes.
        if (!c || !c->usable() || c->inTransaction()) return;
        std::lock_guard lock(mu_);
        if (!down_.load()) idle_.push_back(std::move(c));
    }

    void markUp() {
        std::lock_guard lock(mu_);
        if (!down_.load()) return;
        down_.store(false);
        backoff_ = Clock::duration::zero();
        infof(settings_.logEnabled, "icon store reachable again");
    }

    void markDown(const Error& err) {
        std::lock_guard lock(mu_);
        const bool wasDown = down_.exchange(true);
        lastError_ = err.text();
        backoff_ = wasDown ? std::min<Clock::duration>(backoff_ * 2, kMaxBackoff) : Clock::duration(kFirstBackoff);
        idle_.clear();
        if (!wasDown) infof(settings_.logEnabled, "icon store unreachable: {}", lastError_);
        if (stopping_ || probing_) return;
        probing_ = true;
        probe_.expires_after(backoff_);
        probe_.async_wait([this](const boost::system::error_code& ec) {
            {
                std::lock_guard lock(mu_);
                probing_ = false;
                if (ec || stopping_) return;
            }
            probe();
        });
    }

    // Runs on a worker: one connect; on success the connection joins the pool.
    void probe() {
        auto c = pg::Connection::open(settings_.dbUrl, Clock::now() + kProbeWait);
        if (!c) {
            markDown(c.error());
            return;
        }
        markUp();
        release(std::move(*c));
    }

    const IconStoreSettings settings_;
    asio::thread_pool workers_{kWorkerThreads};
    ServedIcons served_{kServedBytes};
    std::atomic<bool> down_{false};
    std::mutex mu_;  // guards everything below
    std::vector<std::unique_ptr<pg::Connection>> idle_;
    std::string lastError_;
    Clock::duration backoff_{};
    bool probing_ = false;
    bool stopping_ = false;
    asio::steady_timer probe_;
};

}  // namespace

std::string maskedDbUrl(std::string_view url) { return pg::maskedUrl(url); }

Result<std::unique_ptr<IconStore>> openPgIconStore(const IconStoreSettings& settings) {
    const auto deadline = Clock::now() + kOpenWait;
    auto conn = pg::Connection::open(settings.dbUrl, deadline);
    if (!conn) return conn.error();
    if (auto err = pgtable::createSchema(**conn, deadline)) return *err;
    return std::unique_ptr<IconStore>(std::make_unique<PgIconStore>(settings, std::move(*conn)));
}

}  // namespace strovik
