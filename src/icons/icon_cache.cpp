#include "icons/icon_cache.hpp"

#include "icons/icon_db.hpp"
#include "icons/icon_files.hpp"
#include "icons/pg_icon_store.hpp"
#include "platform/log.hpp"
#include "platform/paths.hpp"
#include "platform/random.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <limits>
#include <mutex>
#include <utility>
#include <vector>

namespace strovik {

namespace asio = boost::asio;

namespace {

using icondb::Connection;
using icondb::deadlineError;
using icondb::exec;
using icondb::findDuplicate;
using icondb::highestVersion;
using icondb::insertRow;
using icondb::openConnection;
using icondb::retireOldVersions;
using iconfiles::iconPathOf;
using iconfiles::makeDirs;
using iconfiles::StagedFile;

// SQLite and file work is short; two workers keep one slow fsync from
// stalling every other save without piling up writers on the one lock.
constexpr int kWorkerThreads = 2;
// A rollback after a failed step runs even when the request deadline has
// passed, so the connection goes back to the pool clean.
constexpr auto kRollbackWait = std::chrono::seconds(5);

struct SaveJob {
    Clock::time_point deadline;
    std::string_view fsPath;
    std::string_view baseUrl;
    std::string_view serverUuid;
    std::string_view image;
    std::int64_t maxBytes;
    std::int64_t maxVersions;  // 0: unlimited
};

Result<std::string> decodeIcon(const SaveJob& job) { return decodePngIcon(job.image, job.maxBytes); }

class SqliteIconStore final : public IconStore {
public:
    SqliteIconStore(IconStoreSettings settings, std::unique_ptr<Connection> first) : settings_(std::move(settings)) {
        idle_.push_back(std::move(first));
    }
    ~SqliteIconStore() override { workers_.join(); }

    asio::awaitable<Result<std::string>> saveIconFromDataUrl(const Context& ctx, std::string_view serverUuid,
                                                             std::string_view dataUrl) override {
        // The caller drops the error: the query stands without its icon.
        co_return counted(co_await saveChecked(ctx, serverUuid, dataUrl), serverUuid, settings_.logEnabled);
    }

private:
    asio::awaitable<Result<std::string>> saveChecked(const Context& ctx, std::string_view serverUuid,
                                                     std::string_view dataUrl) {
        auto checked = imageToStore(settings_.baseUrl, serverUuid, dataUrl);
        if (!checked) co_return checked.error();
        const std::string_view image = *checked;
        if (image.empty()) co_return std::string();
        if (ctx.done()) co_return ctx.err();

        const SaveJob job{ctx.deadline,        settings_.dir,  settings_.baseUrl,
                          serverUuid,          image,          settings_.maxBytes,
                          std::max<std::int64_t>(settings_.maxVersions, 0)};
        co_return co_await asio::co_spawn(
            workers_,
            [this, &job]() -> asio::awaitable<Result<std::string>> { co_return saveOffloaded(job); },
            asio::use_awaitable);
    }

    // The worker's side never throws into the I/O thread's coroutine.
    Result<std::string> saveOffloaded(const SaveJob& job) noexcept {
        try {
            return save(job);
        } catch (const std::exception& e) {
            return Error(e.what());
        } catch (...) {
            return Error("icon store: unexpected failure");
        }
    }

    // Every row names a file that exists, and every file of a version
    // belongs to a row, whatever step fails. The order that keeps it:
    //   1. write the image to a hidden temporary file and sync it;
    //   2. in the transaction, insert the row and delete the retired rows;
    //   3. rename the temporary file into place and sync the directory;
    //   4. commit;
    //   5. only then remove the files of the retired rows.
    // A failure up to 3 removes the temporary file and rolls back; a failed
    // commit also removes the renamed file. A crash can still leave:
    //   - a temporary file (before 3): swept at start-up once it is old;
    //   - a file without its row (between 3 and 4): the version was never
    //     committed, so the next new image of that server gets the same
    //     version and its rename replaces the file (until then no row and
    //     no answer names it);
    //   - files of retired rows (between 4 and 5): the next retirement of
    //     that server removes them with its own (see removeRetiredFiles).
    // A row never exists without its file, so a link is never dead.
    Result<std::string> save(const SaveJob& job) {
        if (auto err = makeDirs(job.fsPath)) return *err;
        // Decoding and checking need no lock; their error is reported where
        // the order of steps puts it, after the duplicate check.
        Result<std::string> decoded = decodeIcon(job);

        auto lease = acquire();
        if (!lease) return lease.error();
        Connection& c = **lease;
        c.deadline = job.deadline;
        struct Release {
            SqliteIconStore* store;
            std::unique_ptr<Connection>& conn;
            ~Release() { store->release(std::move(conn)); }
        } release{this, *lease};

        if (c.expired()) return deadlineError();
        // One writer at a time from here to the commit: the duplicate check,
        // the version choice, the file and the row belong together, so two
        // saves for one server can never pick the same version.
        if (auto err = exec(c, "BEGIN IMMEDIATE")) return *err;
        struct Rollback {
            Connection& c;
            ~Rollback() {
                if (!c.inTransaction()) return;
                c.deadline = Clock::now() + kRollbackWait;
                exec(c, "ROLLBACK");
            }
        } rollback{c};

        auto dup = findDuplicate(c, job.serverUuid, job.image);
        if (!dup) return dup.error();
        if (!dup->empty()) {
            stats_.known.fetch_add(1, std::memory_order_relaxed);
            return std::move(*dup);
        }
        if (!decoded) return decoded.error();

        auto maxVersion = highestVersion(c, job.serverUuid);
        if (!maxVersion) return maxVersion.error();
        if (*maxVersion == std::numeric_limits<std::int64_t>::max()) return Error("icon version out of range");
        const std::int64_t version = *maxVersion > 0 ? *maxVersion + 1 : 1;

        const std::string fileName = iconFileName(job.serverUuid, version);
        const std::string path = iconPathOf(job.fsPath, fileName);
        StagedFile staged;
        if (auto err = staged.write(path, *decoded)) return *err;

        const std::string link = iconLink(job.baseUrl, fileName);
        const std::string addDate = iconAddDate(std::chrono::system_clock::now());
        if (auto err = insertRow(c, {job.serverUuid, version, job.image, link, addDate})) return *err;
        std::vector<std::int64_t> retired;
        if (job.maxVersions > 0) {
            auto r = retireOldVersions(c, job.serverUuid, job.maxVersions);
            if (!r) return r.error();
            retired = std::move(*r);
        }

        if (auto err = staged.publish(path)) return *err;
        if (auto err = exec(c, "COMMIT")) {
            ::unlink(path.c_str());
            return *err;
        }
        removeRetiredFiles(job, retired);
        stats_.stored.fetch_add(1, std::memory_order_relaxed);
        return link;
    }

    // After the commit, the files of the retired rows go. Below the oldest
    // of them it goes on while files are found: those are left from a
    // retirement that a crash cut off after its commit, since rows are only
    // ever retired oldest first.
    static void removeRetiredFiles(const SaveJob& job, const std::vector<std::int64_t>& retired) {
        if (retired.empty()) return;
        for (std::int64_t v : retired) ::unlink(iconPathOf(job.fsPath, iconFileName(job.serverUuid, v)).c_str());
        for (std::int64_t v = retired.back() - 1; v > 0; --v) {
            if (::unlink(iconPathOf(job.fsPath, iconFileName(job.serverUuid, v)).c_str()) != 0) break;
        }
    }

    // One connection per save in progress: a transaction belongs to its
    // connection, so saves on the worker threads never share one.
    Result<std::unique_ptr<Connection>> acquire() {
        {
            std::lock_guard lock(mu_);
            if (!idle_.empty()) {
                auto c = std::move(idle_.back());
                idle_.pop_back();
                return c;
            }
        }
        return openConnection(settings_.dbPath);
    }

    void release(std::unique_ptr<Connection> c) {
        if (!c) return;
        c->deadline = Clock::time_point::max();
        // A connection whose rollback failed still holds its transaction: drop it.
        if (c->inTransaction()) return;
        std::lock_guard lock(mu_);
        idle_.push_back(std::move(c));
    }

    const IconStoreSettings settings_;
    std::mutex mu_;
    std::vector<std::unique_ptr<Connection>> idle_;
    asio::thread_pool workers_{kWorkerThreads};
};

}  // namespace

Result<std::string> IconStore::counted(Result<std::string> link, std::string_view serverUuid, bool logEnabled) {
    if (!link) {
        stats_.failed.fetch_add(1, std::memory_order_relaxed);
        infof(logEnabled, "icon save for {} failed: {}", serverUuid, link.error().text());
    }
    return link;
}

asio::awaitable<Result<std::optional<StoredIcon>>> IconStore::loadIcon(std::string_view, Clock::time_point) {
    co_return Error("this icon store does not serve icons");
}

Result<std::unique_ptr<IconStore>> openIconStore(const IconStoreSettings& settings) {
    if (!settings.dbUrl.empty()) return openPgIconStore(settings);
    if (settings.dbPath.empty()) return Error("ICON_DB_PATH is empty");
    // Temporary file names come from the random source; make it thread-safe first.
    if (!initRandomSource()) return Error("libsodium initialisation failed");
    auto conn = openConnection(settings.dbPath);
    if (!conn) return conn.error();
    if (auto err = icondb::createSchema(**conn)) return *err;
    iconfiles::sweepStagedFiles(cleanFilePath(settings.dir.empty() ? "." : settings.dir));
    return std::unique_ptr<IconStore>(std::make_unique<SqliteIconStore>(settings, std::move(*conn)));
}

}  // namespace strovik
