#include "icons/icon_cache.hpp"

#include "platform/file_descriptor.hpp"
#include "platform/log.hpp"
#include "platform/net.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>
#include <sodium.h>
#include <sqlite3.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>
#include <exception>
#include <limits>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

namespace strovik {

namespace asio = boost::asio;

namespace {

constexpr char kCreateTable[] =
    "CREATE TABLE IF NOT EXISTS server_icons ("
    "id INTEGER PRIMARY KEY AUTOINCREMENT, "
    "tavrenserveruuid TEXT NOT NULL, "
    "version INTEGER NOT NULL, "
    "pngbase64 TEXT NOT NULL, "
    "pnglink TEXT NOT NULL, "
    "add_date TEXT NOT NULL)";
constexpr char kSelectDuplicate[] =
    "SELECT pnglink FROM server_icons WHERE tavrenserveruuid = ? AND pngbase64 = ? ORDER BY version DESC LIMIT 1";
constexpr char kSelectMaxVersion[] = "SELECT MAX(version) FROM server_icons WHERE tavrenserveruuid = ?";
constexpr char kInsertIcon[] =
    "INSERT INTO server_icons (tavrenserveruuid, version, pngbase64, pnglink, add_date) VALUES (?, ?, ?, ?, ?)";
// One index serves every query of a save: the highest version is read from
// it directly, and the duplicate check visits only this server's rows,
// newest first, stopping at the first match (usually the newest). An index
// over the image text as well would copy every image into the index for
// little gain.
constexpr char kCreateIndex[] =
    "CREATE INDEX IF NOT EXISTS server_icons_identity_version ON server_icons (tavrenserveruuid, version)";
// The versions beyond the newest ones a server may keep, newest first.
constexpr char kSelectRetired[] =
    "SELECT DISTINCT version FROM server_icons WHERE tavrenserveruuid = ? ORDER BY version DESC LIMIT -1 OFFSET ?";
constexpr char kDeleteRetired[] = "DELETE FROM server_icons WHERE tavrenserveruuid = ? AND version <= ?";

constexpr std::string_view kPngSignature = "\x89PNG\r\n\x1a\n";
// A crashed save leaves its temporary file; one this old belongs to no save
// still running.
constexpr auto kStaleTempAge = std::chrono::minutes(1);

// SQLite and file work is short; two workers keep one slow fsync from
// stalling every other save without piling up writers on the one lock.
constexpr int kWorkerThreads = 2;
// The table definition at start-up has no request deadline, but it must not
// wait forever on a database that another process keeps locked.
constexpr auto kInitLockWait = std::chrono::seconds(30);
// A rollback after a failed step runs even when the request deadline has
// passed, so the connection goes back to the pool clean.
constexpr auto kRollbackWait = std::chrono::seconds(5);
// Statements check their deadline every this many virtual machine steps.
constexpr int kProgressSteps = 1000;

const Error& deadlineError() {
    static const Error e("context deadline exceeded");
    return e;
}

Error pathError(std::string_view op, std::string_view path, int e) {
    return Error(fmt::format("{} {}: {}", op, path, errnoText(e)));
}

// Lexical path cleaning: no "." parts, no doubled separators, ".." folded.
std::string cleanPath(std::string_view p) {
    if (p.empty()) return ".";
    const bool rooted = p.front() == '/';
    std::vector<std::string_view> parts;
    std::size_t i = 0;
    while (i <= p.size()) {
        std::size_t j = p.find('/', i);
        if (j == std::string_view::npos) j = p.size();
        std::string_view part = p.substr(i, j - i);
        i = j + 1;
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            if (!parts.empty() && parts.back() != "..") {
                parts.pop_back();
            } else if (!rooted) {
                parts.push_back(part);
            }
            continue;
        }
        parts.push_back(part);
    }
    std::string out = rooted ? "/" : "";
    for (std::size_t k = 0; k < parts.size(); ++k) {
        if (k > 0) out += '/';
        out.append(parts[k]);
    }
    if (out.empty()) out = ".";
    return out;
}

// Creates the directory and its missing parents with 0755; an existing
// directory is fine.
std::optional<Error> makeDirs(std::string_view dir) {
    const std::string path = cleanPath(dir);
    std::size_t pos = path.front() == '/' ? 1 : 0;
    while (true) {
        const std::size_t next = path.find('/', pos);
        const bool last = next == std::string::npos;
        const std::string prefix = last ? path : path.substr(0, next);
        struct stat st {};
        if (::stat(prefix.c_str(), &st) == 0) {
            if (!S_ISDIR(st.st_mode)) return pathError("mkdir", prefix, ENOTDIR);
        } else if (::mkdir(prefix.c_str(), 0755) != 0) {
            const int e = errno;
            // Another save may have made it in between.
            if (!(e == EEXIST && ::stat(prefix.c_str(), &st) == 0 && S_ISDIR(st.st_mode))) {
                return pathError("mkdir", prefix, e);
            }
        }
        if (last) return std::nullopt;
        pos = next + 1;
    }
}

// Removes the temporary file unless it was renamed into place.
struct TempFileGuard {
    std::string path;
    bool keep = false;
    ~TempFileGuard() {
        if (!keep && !path.empty()) ::unlink(path.c_str());
    }
};

bool writeAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// The image under a hidden temporary name beside its final one, written and
// synced but not yet visible under the final name.
class StagedFile {
public:
    StagedFile() = default;
    StagedFile(const StagedFile&) = delete;
    StagedFile& operator=(const StagedFile&) = delete;
    ~StagedFile() {
        if (!tmp_.empty()) ::unlink(tmp_.c_str());
    }

    std::optional<Error> write(const std::string& path, std::string_view bytes) {
        const std::size_t slash = path.rfind('/');
        dir_ = slash == std::string::npos ? std::string(".") : path.substr(0, slash + 1);
        const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
        const std::string prefix = slash == std::string::npos ? std::string() : dir_;
        FileDescriptor fd;
        for (int attempt = 0; attempt < 8 && fd.get() < 0; ++attempt) {
            unsigned char rnd[6];
            randombytes_buf(rnd, sizeof rnd);
            std::string name = prefix + "." + base + ".";
            for (unsigned char b : rnd) name += fmt::format("{:02x}", b);
            name += ".tmp";
            // The mode is filtered by the umask like any other created file.
            fd = FileDescriptor(::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
            if (fd.get() < 0) {
                if (errno == EEXIST) continue;
                return pathError("open", path, errno);
            }
            tmp_ = std::move(name);
        }
        if (fd.get() < 0) return pathError("open", path, EEXIST);
        if (!writeAll(fd.get(), bytes)) return pathError("write", path, errno);
        if (::fsync(fd.get()) != 0) return pathError("sync", path, errno);
        if (fd.close() != 0) return pathError("close", path, errno);
        return std::nullopt;
    }

    // Renames the file into place, atomically replacing any file of that
    // name, and makes the new name durable.
    std::optional<Error> publish(const std::string& path) {
        if (::rename(tmp_.c_str(), path.c_str()) != 0) {
            const int e = errno;
            return Error(fmt::format("rename {} {}: {}", tmp_, path, errnoText(e)));
        }
        tmp_.clear();
        // A row must never outlive a power loss that the file's new name did
        // not; a file system that cannot sync a directory (EINVAL) keeps
        // names durable by other means.
        FileDescriptor dirFd(::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (dirFd.get() < 0 || (::fsync(dirFd.get()) != 0 && errno != EINVAL)) {
            const int e = errno;
            ::unlink(path.c_str());
            return pathError("sync", dir_, e);
        }
        return std::nullopt;
    }

private:
    std::string tmp_;
    std::string dir_;
};

// ".<uuid>_<version>.png.<12 hex>.tmp", the temporary names StagedFile makes.
bool isStagedName(std::string_view n) {
    constexpr std::string_view kSuffix = ".tmp";
    if (!n.starts_with('.') || !n.ends_with(kSuffix)) return false;
    n.remove_prefix(1);
    n.remove_suffix(kSuffix.size());
    if (n.size() < 13 || n[n.size() - 13] != '.') return false;
    const std::string_view rnd = n.substr(n.size() - 12);
    const std::string_view name = n.substr(0, n.size() - 13);
    const auto isHex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); };
    if (!std::all_of(rnd.begin(), rnd.end(), isHex)) return false;
    if (name.size() < 32 + 1 + 1 + 4 || !name.ends_with(".png") || name[32] != '_') return false;
    if (!isServerIdentity(name.substr(0, 32))) return false;
    const std::string_view version = name.substr(33, name.size() - 33 - 4);
    return !version.empty() && std::all_of(version.begin(), version.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Removes the temporary files of saves that a crash cut short. Only names
// the store itself makes, only regular files, and only old ones: a save of
// another process sharing the directory may be writing a new one.
void sweepStagedFiles(const std::string& dir) {
    FileDescriptor dirFd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dirFd.get() < 0) return;
    const int listFd = ::fcntl(dirFd.get(), F_DUPFD_CLOEXEC, 0);
    if (listFd < 0) return;
    struct DirCloser {
        void operator()(DIR* d) const noexcept { ::closedir(d); }
    };
    std::unique_ptr<DIR, DirCloser> d(::fdopendir(listFd));
    if (!d) {
        ::close(listFd);
        return;
    }
    const auto cutoff = std::chrono::system_clock::now() - kStaleTempAge;
    const auto cutoffSec = std::chrono::duration_cast<std::chrono::seconds>(cutoff.time_since_epoch()).count();
    while (const dirent* e = ::readdir(d.get())) {
        if (!isStagedName(e->d_name)) continue;
        struct stat st {};
        if (::fstatat(dirFd.get(), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
        if (st.st_mtim.tv_sec >= cutoffSec) continue;
        ::unlinkat(dirFd.get(), e->d_name, 0);
    }
}

// ---- SQLite ----

struct SqliteCloser {
    void operator()(sqlite3* db) const noexcept { sqlite3_close_v2(db); }
};
using DbHandle = std::unique_ptr<sqlite3, SqliteCloser>;

struct StmtFinalizer {
    void operator()(sqlite3_stmt* s) const noexcept { sqlite3_finalize(s); }
};
using StmtHandle = std::unique_ptr<sqlite3_stmt, StmtFinalizer>;

// One connection with the deadline of the save that currently holds it. The
// progress and busy handlers read the deadline, so a statement stops and a
// lock wait gives up when the request's time is over.
struct Connection {
    DbHandle db;
    Clock::time_point deadline = Clock::time_point::max();

    bool expired() const noexcept { return Clock::now() >= deadline; }

    Error error(int rc) const {
        if ((rc == SQLITE_INTERRUPT || rc == SQLITE_BUSY) && expired()) return deadlineError();
        return Error(sqlite3_errmsg(db.get()));
    }
};

int onProgress(void* arg) { return static_cast<Connection*>(arg)->expired() ? 1 : 0; }

// Waits for a lock held by another connection until the deadline, with a
// short pause that grows to 20 ms so waiting saves do not spin.
int onBusy(void* arg, int attempt) {
    const auto* c = static_cast<const Connection*>(arg);
    const auto now = Clock::now();
    if (now >= c->deadline) return 0;
    const auto pause = std::chrono::milliseconds(std::min(attempt + 1, 20));
    std::this_thread::sleep_for(std::min<Clock::duration>(pause, c->deadline - now));
    return 1;
}

Result<std::unique_ptr<Connection>> openConnection(const std::string& path) {
    sqlite3* raw = nullptr;
    const int rc = sqlite3_open_v2(path.c_str(), &raw,
                                   SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX, nullptr);
    auto c = std::make_unique<Connection>();
    c->db.reset(raw);
    if (rc != SQLITE_OK) {
        return Error(raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc));
    }
    sqlite3_progress_handler(raw, kProgressSteps, onProgress, c.get());
    sqlite3_busy_handler(raw, onBusy, c.get());
    return c;
}

Result<StmtHandle> prepare(const Connection& c, std::string_view sql) {
    sqlite3_stmt* raw = nullptr;
    const int rc = sqlite3_prepare_v2(c.db.get(), sql.data(), static_cast<int>(sql.size()), &raw, nullptr);
    StmtHandle s(raw);
    if (rc != SQLITE_OK) return c.error(rc);
    return s;
}

int bindText(sqlite3_stmt* s, int i, std::string_view v) {
    // The bound texts outlive the statement's steps, so SQLite need not copy them.
    return sqlite3_bind_text64(s, i, v.data(), v.size(), SQLITE_STATIC, SQLITE_UTF8);
}

std::optional<Error> exec(const Connection& c, const char* sql) {
    const int rc = sqlite3_exec(c.db.get(), sql, nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) return c.error(rc);
    return std::nullopt;
}

// ---- the store ----

struct SaveJob {
    Clock::time_point deadline;
    std::string_view fsPath;
    std::string_view baseUrl;
    std::string_view serverUuid;
    std::string_view image;
    std::int64_t maxBytes;
    std::int64_t maxVersions;  // 0: unlimited
};

// Only PNG images within the size cap are stored: the link goes out as an
// image of this site, so its bytes must be what the name says.
Result<std::string> decodeIcon(const SaveJob& job) {
    auto decoded = decodeIconBase64(job.image);
    if (!decoded) return decoded.error();
    if (!decoded->starts_with(kPngSignature)) return Error("favicon is not a PNG image");
    if (job.maxBytes > 0 && decoded->size() > static_cast<std::uint64_t>(job.maxBytes)) {
        return Error(fmt::format("favicon is larger than {} bytes", job.maxBytes));
    }
    return decoded;
}

std::string iconPathOf(std::string_view fsPath, std::string_view fileName) {
    // An empty directory setting means the working directory, never "/".
    return cleanPath(fsPath.empty() ? std::string(fileName) : fmt::format("{}/{}", fsPath, fileName));
}

class SqliteIconStore final : public IconStore {
public:
    SqliteIconStore(std::string dbPath, std::unique_ptr<Connection> first) : dbPath_(std::move(dbPath)) {
        idle_.push_back(std::move(first));
    }
    ~SqliteIconStore() override { workers_.join(); }

    asio::awaitable<Result<std::string>> saveIconFromDataUrl(const Context& ctx, const Config& cfg,
                                                             std::string_view serverUuid,
                                                             std::string_view dataUrl) override {
        auto link = co_await saveChecked(ctx, cfg, serverUuid, dataUrl);
        // The caller drops the error: the query stands without its icon.
        if (!link) infof(cfg.logEnabled, "icon save for {} failed: {}", serverUuid, link.error().text());
        co_return link;
    }

private:
    asio::awaitable<Result<std::string>> saveChecked(const Context& ctx, const Config& cfg,
                                                     std::string_view serverUuid, std::string_view dataUrl) {
        if (dataUrl.empty() || cfg.iconBaseUrl.empty() || serverUuid.empty()) co_return std::string();
        if (!dataUrl.starts_with(kPngDataUrlPrefix)) {
            co_return Error("unsupported favicon format (expect data:image/png;base64,...)");
        }
        const std::string_view image = dataUrl.substr(kPngDataUrlPrefix.size());
        if (image.empty()) co_return std::string();
        // The identity becomes part of a file name: nothing else may.
        if (!isServerIdentity(serverUuid)) co_return Error("invalid server identity");
        if (ctx.done()) co_return ctx.err();

        const SaveJob job{ctx.deadline,        cfg.iconFsPath,  cfg.iconBaseUrl,
                          serverUuid,          image,           cfg.iconMaxBytes,
                          std::max<std::int64_t>(cfg.iconMaxVersions, 0)};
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
                if (sqlite3_get_autocommit(c.db.get())) return;
                c.deadline = Clock::now() + kRollbackWait;
                exec(c, "ROLLBACK");
            }
        } rollback{c};

        auto dup = findDuplicate(c, job);
        if (!dup) return dup.error();
        if (!dup->empty()) return std::move(*dup);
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
        if (auto err = insertRow(c, job, version, link, addDate)) return *err;
        std::vector<std::int64_t> retired;
        if (job.maxVersions > 0) {
            auto r = retireOldVersions(c, job);
            if (!r) return r.error();
            retired = std::move(*r);
        }

        if (auto err = staged.publish(path)) return *err;
        if (auto err = exec(c, "COMMIT")) {
            ::unlink(path.c_str());
            return *err;
        }
        removeRetiredFiles(job, retired);
        return link;
    }

    // Deletes the rows of the versions beyond the newest maxVersions and
    // answers those versions, newest first.
    static Result<std::vector<std::int64_t>> retireOldVersions(const Connection& c, const SaveJob& job) {
        std::vector<std::int64_t> versions;
        {
            auto s = prepare(c, kSelectRetired);
            if (!s) return s.error();
            sqlite3_stmt* st = s->get();
            if (bindText(st, 1, job.serverUuid) != SQLITE_OK || sqlite3_bind_int64(st, 2, job.maxVersions) != SQLITE_OK) {
                return c.error(sqlite3_errcode(c.db.get()));
            }
            int rc;
            while ((rc = sqlite3_step(st)) == SQLITE_ROW) versions.push_back(sqlite3_column_int64(st, 0));
            if (rc != SQLITE_DONE) return c.error(rc);
        }
        if (versions.empty()) return versions;
        auto s = prepare(c, kDeleteRetired);
        if (!s) return s.error();
        sqlite3_stmt* st = s->get();
        if (bindText(st, 1, job.serverUuid) != SQLITE_OK || sqlite3_bind_int64(st, 2, versions.front()) != SQLITE_OK) {
            return c.error(sqlite3_errcode(c.db.get()));
        }
        const int rc = sqlite3_step(st);
        if (rc != SQLITE_DONE) return c.error(rc);
        return versions;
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

    // The link of the newest version with exactly this image text, or empty.
    static Result<std::string> findDuplicate(const Connection& c, const SaveJob& job) {
        auto s = prepare(c, kSelectDuplicate);
        if (!s) return s.error();
        sqlite3_stmt* st = s->get();
        if (bindText(st, 1, job.serverUuid) != SQLITE_OK || bindText(st, 2, job.image) != SQLITE_OK) {
            return c.error(sqlite3_errcode(c.db.get()));
        }
        const int rc = sqlite3_step(st);
        if (rc == SQLITE_DONE) return std::string();
        if (rc != SQLITE_ROW) return c.error(rc);
        const auto* text = sqlite3_column_text(st, 0);
        const int n = sqlite3_column_bytes(st, 0);
        if (!text) return std::string();
        return std::string(reinterpret_cast<const char*>(text), static_cast<std::size_t>(n));
    }

    // The highest stored version of the server, 0 when it has none.
    static Result<std::int64_t> highestVersion(const Connection& c, std::string_view serverUuid) {
        auto s = prepare(c, kSelectMaxVersion);
        if (!s) return s.error();
        sqlite3_stmt* st = s->get();
        if (bindText(st, 1, serverUuid) != SQLITE_OK) return c.error(sqlite3_errcode(c.db.get()));
        const int rc = sqlite3_step(st);
        if (rc == SQLITE_DONE) return std::int64_t{0};
        if (rc != SQLITE_ROW) return c.error(rc);
        if (sqlite3_column_type(st, 0) == SQLITE_NULL) return std::int64_t{0};
        return static_cast<std::int64_t>(sqlite3_column_int64(st, 0));
    }

    static std::optional<Error> insertRow(const Connection& c, const SaveJob& job, std::int64_t version,
                                          std::string_view link, std::string_view addDate) {
        auto s = prepare(c, kInsertIcon);
        if (!s) return s.error();
        sqlite3_stmt* st = s->get();
        if (bindText(st, 1, job.serverUuid) != SQLITE_OK || sqlite3_bind_int64(st, 2, version) != SQLITE_OK ||
            bindText(st, 3, job.image) != SQLITE_OK || bindText(st, 4, link) != SQLITE_OK ||
            bindText(st, 5, addDate) != SQLITE_OK) {
            return c.error(sqlite3_errcode(c.db.get()));
        }
        const int rc = sqlite3_step(st);
        if (rc != SQLITE_DONE) return c.error(rc);
        return std::nullopt;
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
        return openConnection(dbPath_);
    }

    void release(std::unique_ptr<Connection> c) {
        if (!c) return;
        c->deadline = Clock::time_point::max();
        // A connection whose rollback failed still holds its transaction: drop it.
        if (!sqlite3_get_autocommit(c->db.get())) return;
        std::lock_guard lock(mu_);
        idle_.push_back(std::move(c));
    }

    const std::string dbPath_;
    std::mutex mu_;
    std::vector<std::unique_ptr<Connection>> idle_;
    asio::thread_pool workers_{kWorkerThreads};
};

}  // namespace

bool isServerIdentity(std::string_view s) noexcept {
    return s.size() == 32 &&
           std::all_of(s.begin(), s.end(), [](char ch) { return (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f'); });
}

std::string iconFileName(std::string_view serverUuid, std::int64_t version) {
    return fmt::format("{}_{}.png", serverUuid, version);
}

std::string iconLink(std::string_view baseUrl, std::string_view fileName) {
    while (!baseUrl.empty() && baseUrl.back() == '/') baseUrl.remove_suffix(1);
    return fmt::format("{}/{}", baseUrl, fileName);
}

std::string iconAddDate(std::chrono::system_clock::time_point t) {
    using namespace std::chrono;
    const auto local = floor<seconds>(t) + hours(9);
    const std::time_t tt = static_cast<std::time_t>(local.time_since_epoch().count());
    std::tm tm{};
    gmtime_r(&tt, &tm);
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}+09:00", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                       tm.tm_hour, tm.tm_min, tm.tm_sec);
}

Result<std::string> decodeIconBase64(std::string_view text) {
    if (text.empty()) return std::string();
    // libsodium reads its input as signed chars and takes some bytes above
    // 0x7f for digits; its skip list, a C string, would also skip NUL. So
    // only the alphabet, padding and line breaks reach it.
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
                        c == '/' || c == '=' || c == '\r' || c == '\n';
        if (!ok) return Error(fmt::format("illegal base64 data at input byte {}", i));
    }
    std::string out(text.size() / 4 * 3 + 3, '\0');
    std::size_t n = 0;
    const char* end = nullptr;
    const int rc = sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(),
                                     text.size(), "\r\n", &n, &end, sodium_base64_VARIANT_ORIGINAL);
    const std::size_t stop = end ? static_cast<std::size_t>(end - text.data()) : 0;
    if (rc != 0 || stop != text.size()) {
        return Error(fmt::format("illegal base64 data at input byte {}", std::min(stop, text.size())));
    }
    out.resize(n);
    return out;
}

Result<std::unique_ptr<IconStore>> initIconDb(const Config& cfg) {
    if (cfg.iconDbPath.empty()) return Error("ICON_DB_PATH is empty");
    // Temporary file names come from the random source; make it thread-safe first.
    if (sodium_init() < 0) return Error("libsodium initialisation failed");
    auto conn = openConnection(cfg.iconDbPath);
    if (!conn) return conn.error();
    (*conn)->deadline = Clock::now() + kInitLockWait;
    if (auto err = exec(**conn, kCreateTable)) return *err;
    // A database made before the index existed gets it here. Building it
    // over a large table may take longer than the lock wait, so only the
    // wait for the lock is bounded, not the statement's work.
    (*conn)->deadline = Clock::now() + kInitLockWait;
    sqlite3_progress_handler((*conn)->db.get(), 0, nullptr, nullptr);
    auto indexed = exec(**conn, kCreateIndex);
    sqlite3_progress_handler((*conn)->db.get(), kProgressSteps, onProgress, conn->get());
    if (indexed) return *indexed;
    (*conn)->deadline = Clock::time_point::max();
    sweepStagedFiles(cleanPath(cfg.iconFsPath.empty() ? "." : cfg.iconFsPath));
    return std::unique_ptr<IconStore>(std::make_unique<SqliteIconStore>(cfg.iconDbPath, std::move(*conn)));
}

}  // namespace strovik
