#include "icons/icon_cache.hpp"

#include "platform/file_descriptor.hpp"
#include "platform/net.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>
#include <sodium.h>
#include <sqlite3.h>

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

// Writes the bytes under a temporary name beside the target, flushes them
// and renames the file into place, so a reader of the target name sees
// either the earlier state or the whole new file, never a part of it.
std::optional<Error> writeFileAtomically(const std::string& path, std::string_view bytes) {
    const std::size_t slash = path.rfind('/');
    const std::string dirPart = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
    const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);

    TempFileGuard tmp;
    FileDescriptor fd;
    for (int attempt = 0; attempt < 8 && fd.get() < 0; ++attempt) {
        unsigned char rnd[6];
        randombytes_buf(rnd, sizeof rnd);
        std::string name = dirPart + "." + base + ".";
        for (unsigned char b : rnd) name += fmt::format("{:02x}", b);
        name += ".tmp";
        // The mode is filtered by the umask like any other created file.
        fd = FileDescriptor(::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
        if (fd.get() < 0) {
            if (errno == EEXIST) continue;
            return pathError("open", path, errno);
        }
        tmp.path = std::move(name);
    }
    if (fd.get() < 0) return pathError("open", path, EEXIST);
    if (!writeAll(fd.get(), bytes)) return pathError("write", path, errno);
    if (::fsync(fd.get()) != 0) return pathError("sync", path, errno);
    if (fd.close() != 0) return pathError("close", path, errno);
    if (::rename(tmp.path.c_str(), path.c_str()) != 0) {
        const int e = errno;
        return Error(fmt::format("rename {} {}: {}", tmp.path, path, errnoText(e)));
    }
    tmp.keep = true;
    // Makes the new name itself durable; the file is complete either way.
    FileDescriptor dirFd(::open(dirPart.empty() ? "." : dirPart.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dirFd.get() >= 0) ::fsync(dirFd.get());
    return std::nullopt;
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
    std::string_view baseURL;
    std::string_view serverUUID;
    std::string_view image;
};

class SQLiteIconStore final : public IconStore {
public:
    SQLiteIconStore(std::string dbPath, std::unique_ptr<Connection> first) : dbPath_(std::move(dbPath)) {
        idle_.push_back(std::move(first));
    }
    ~SQLiteIconStore() override { workers_.join(); }

    asio::awaitable<Result<std::string>> saveIconFromDataURL(const Context& ctx, const Config& cfg,
                                                             std::string_view serverUUID,
                                                             std::string_view dataURL) override {
        if (dataURL.empty() || cfg.IconBaseURL.empty() || serverUUID.empty()) co_return std::string();
        if (!dataURL.starts_with(kPNGDataURLPrefix)) {
            co_return Error("unsupported favicon format (expect data:image/png;base64,...)");
        }
        const std::string_view image = dataURL.substr(kPNGDataURLPrefix.size());
        if (image.empty()) co_return std::string();
        // The identity becomes part of a file name: nothing else may.
        if (!isServerIdentity(serverUUID)) co_return Error("invalid server identity");
        if (ctx.done()) co_return ctx.err();

        const SaveJob job{ctx.deadline, cfg.IconFSPath, cfg.IconBaseURL, serverUUID, image};
        co_return co_await asio::co_spawn(
            workers_,
            [this, &job]() -> asio::awaitable<Result<std::string>> { co_return saveOffloaded(job); },
            asio::use_awaitable);
    }

private:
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

    Result<std::string> save(const SaveJob& job) {
        if (auto err = makeDirs(job.fsPath)) return *err;
        // Decoding needs no lock; its error is reported where the order of
        // steps puts it, after the duplicate check.
        Result<std::string> decoded = decodeIconBase64(job.image);

        auto lease = acquire();
        if (!lease) return lease.error();
        Connection& c = **lease;
        c.deadline = job.deadline;
        struct Release {
            SQLiteIconStore* store;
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

        auto maxVersion = highestVersion(c, job.serverUUID);
        if (!maxVersion) return maxVersion.error();
        if (*maxVersion == std::numeric_limits<std::int64_t>::max()) return Error("icon version out of range");
        const std::int64_t version = *maxVersion > 0 ? *maxVersion + 1 : 1;

        const std::string fileName = iconFileName(job.serverUUID, version);
        // An empty directory setting means the working directory, never "/".
        const std::string path = cleanPath(job.fsPath.empty() ? fileName : std::string(job.fsPath) + "/" + fileName);
        if (auto err = writeFileAtomically(path, *decoded)) return *err;

        const std::string link = iconLink(job.baseURL, fileName);
        const std::string addDate = iconAddDate(std::chrono::system_clock::now());
        if (auto err = insertRow(c, job, version, link, addDate)) return *err;
        if (auto err = exec(c, "COMMIT")) return *err;
        return link;
    }

    // The link of the newest version with exactly this image text, or empty.
    static Result<std::string> findDuplicate(const Connection& c, const SaveJob& job) {
        auto s = prepare(c, kSelectDuplicate);
        if (!s) return s.error();
        sqlite3_stmt* st = s->get();
        if (bindText(st, 1, job.serverUUID) != SQLITE_OK || bindText(st, 2, job.image) != SQLITE_OK) {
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
    static Result<std::int64_t> highestVersion(const Connection& c, std::string_view serverUUID) {
        auto s = prepare(c, kSelectMaxVersion);
        if (!s) return s.error();
        sqlite3_stmt* st = s->get();
        if (bindText(st, 1, serverUUID) != SQLITE_OK) return c.error(sqlite3_errcode(c.db.get()));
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
        if (bindText(st, 1, job.serverUUID) != SQLITE_OK || sqlite3_bind_int64(st, 2, version) != SQLITE_OK ||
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

std::string iconFileName(std::string_view serverUUID, std::int64_t version) {
    return fmt::format("{}_{}.png", serverUUID, version);
}

std::string iconLink(std::string_view baseURL, std::string_view fileName) {
    while (!baseURL.empty() && baseURL.back() == '/') baseURL.remove_suffix(1);
    return fmt::format("{}/{}", baseURL, fileName);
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

Result<std::unique_ptr<IconStore>> initIconDB(const Config& cfg) {
    if (cfg.IconDBPath.empty()) return Error("ICON_DB_PATH is empty");
    // Temporary file names come from the random source; make it thread-safe first.
    if (sodium_init() < 0) return Error("libsodium initialisation failed");
    auto conn = openConnection(cfg.IconDBPath);
    if (!conn) return conn.error();
    (*conn)->deadline = Clock::now() + kInitLockWait;
    if (auto err = exec(**conn, kCreateTable)) return *err;
    (*conn)->deadline = Clock::time_point::max();
    return std::unique_ptr<IconStore>(std::make_unique<SQLiteIconStore>(cfg.IconDBPath, std::move(*conn)));
}

}  // namespace strovik
