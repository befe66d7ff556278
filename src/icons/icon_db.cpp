#include "icons/icon_db.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <thread>

namespace strovik::icondb {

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

// The table definition at start-up has no request deadline, but it must not
// wait forever on a database that another process keeps locked.
constexpr auto kInitLockWait = std::chrono::seconds(30);
// Statements check their deadline every this many virtual machine steps.
constexpr int kProgressSteps = 1000;

struct StmtFinalizer {
    void operator()(sqlite3_stmt* s) const noexcept { sqlite3_finalize(s); }
};
using StmtHandle = std::unique_ptr<sqlite3_stmt, StmtFinalizer>;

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

}  // namespace

const Error& deadlineError() {
    static const Error e(ErrorCode::timedOut, "context deadline exceeded");
    return e;
}

void SqliteCloser::operator()(sqlite3* db) const noexcept { sqlite3_close_v2(db); }

Error Connection::error(int rc) const {
    if ((rc == SQLITE_INTERRUPT || rc == SQLITE_BUSY) && expired()) return deadlineError();
    return Error(sqlite3_errmsg(db.get()));
}

bool Connection::inTransaction() const noexcept { return sqlite3_get_autocommit(db.get()) == 0; }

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

std::optional<Error> exec(const Connection& c, const char* sql) {
    const int rc = sqlite3_exec(c.db.get(), sql, nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) return c.error(rc);
    return std::nullopt;
}

std::optional<Error> createSchema(Connection& c) {
    c.deadline = Clock::now() + kInitLockWait;
    if (auto err = exec(c, kCreateTable)) return *err;
    // A database made before the index existed gets it here. Building it
    // over a large table may take longer than the lock wait, so only the
    // wait for the lock is bounded, not the statement's work.
    c.deadline = Clock::now() + kInitLockWait;
    sqlite3_progress_handler(c.db.get(), 0, nullptr, nullptr);
    auto indexed = exec(c, kCreateIndex);
    sqlite3_progress_handler(c.db.get(), kProgressSteps, onProgress, &c);
    if (indexed) return *indexed;
    c.deadline = Clock::time_point::max();
    return std::nullopt;
}

Result<std::string> findDuplicate(const Connection& c, std::string_view serverUuid, std::string_view image) {
    auto s = prepare(c, kSelectDuplicate);
    if (!s) return s.error();
    sqlite3_stmt* st = s->get();
    if (bindText(st, 1, serverUuid) != SQLITE_OK || bindText(st, 2, image) != SQLITE_OK) {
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

Result<std::int64_t> highestVersion(const Connection& c, std::string_view serverUuid) {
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

std::optional<Error> insertRow(const Connection& c, const IconRow& row) {
    auto s = prepare(c, kInsertIcon);
    if (!s) return s.error();
    sqlite3_stmt* st = s->get();
    if (bindText(st, 1, row.serverUuid) != SQLITE_OK || sqlite3_bind_int64(st, 2, row.version) != SQLITE_OK ||
        bindText(st, 3, row.image) != SQLITE_OK || bindText(st, 4, row.link) != SQLITE_OK ||
        bindText(st, 5, row.addDate) != SQLITE_OK) {
        return c.error(sqlite3_errcode(c.db.get()));
    }
    const int rc = sqlite3_step(st);
    if (rc != SQLITE_DONE) return c.error(rc);
    return std::nullopt;
}

Result<std::vector<std::int64_t>> retireOldVersions(const Connection& c, std::string_view serverUuid,
                                                    std::int64_t keep) {
    std::vector<std::int64_t> versions;
    {
        auto s = prepare(c, kSelectRetired);
        if (!s) return s.error();
        sqlite3_stmt* st = s->get();
        if (bindText(st, 1, serverUuid) != SQLITE_OK || sqlite3_bind_int64(st, 2, keep) != SQLITE_OK) {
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
    if (bindText(st, 1, serverUuid) != SQLITE_OK || sqlite3_bind_int64(st, 2, versions.front()) != SQLITE_OK) {
        return c.error(sqlite3_errcode(c.db.get()));
    }
    const int rc = sqlite3_step(st);
    if (rc != SQLITE_DONE) return c.error(rc);
    return versions;
}

std::optional<Error> forEachRow(const Connection& c, const std::function<bool(const StoredRow&)>& visit) {
    auto s = prepare(c, "SELECT tavrenserveruuid, version, pngbase64, pnglink, add_date FROM server_icons ORDER BY id");
    if (!s) return s.error();
    sqlite3_stmt* st = s->get();
    auto text = [st](int i) {
        const auto* t = sqlite3_column_text(st, i);
        return t ? std::string(reinterpret_cast<const char*>(t), static_cast<std::size_t>(sqlite3_column_bytes(st, i)))
                 : std::string();
    };
    int rc;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
        const StoredRow row{text(0), sqlite3_column_int64(st, 1), text(2), text(3), text(4)};
        if (!visit(row)) return std::nullopt;
    }
    if (rc != SQLITE_DONE) return c.error(rc);
    return std::nullopt;
}

}  // namespace strovik::icondb
