#include "icons/icon_migration.hpp"

#include "icons/icon_db.hpp"
#include "icons/icon_files.hpp"
#include "icons/icon_names.hpp"
#include "icons/pg_connection.hpp"
#include "icons/pg_icon_table.hpp"

#include <sqlite3.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>

namespace strovik {

namespace {

using namespace std::chrono_literals;

// Each statement of the copy; nobody waits on this command but its user.
constexpr auto kStatementWait = 30s;

std::optional<std::string> readWhole(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream out;
    out << in.rdbuf();
    if (in.bad()) return std::nullopt;
    return std::move(out).str();
}

}  // namespace

Result<MigrationCounts> migrateIcons(const IconStoreSettings& settings) {
    if (settings.dbUrl.empty()) return Error("ICON_DB_URL is empty: there is no PostgreSQL store to copy into");
    if (settings.dbPath.empty()) return Error("ICON_DB_PATH is empty");
    // Only an existing database is read: opening must not create one.
    sqlite3* probe = nullptr;
    const int rc = sqlite3_open_v2(settings.dbPath.c_str(), &probe, SQLITE_OPEN_READONLY, nullptr);
    sqlite3_close_v2(probe);
    if (rc != SQLITE_OK) return Error("cannot open " + settings.dbPath + ": " + sqlite3_errstr(rc));
    auto lite = icondb::openConnection(settings.dbPath);
    if (!lite) return lite.error();

    auto pgConn = pg::Connection::open(settings.dbUrl, std::chrono::steady_clock::now() + kStatementWait);
    if (!pgConn) return pgConn.error();
    pg::Connection& pgc = **pgConn;
    if (auto err = pgtable::createSchema(pgc, std::chrono::steady_clock::now() + kStatementWait)) return *err;

    MigrationCounts counts;
    std::optional<Error> failure;
    const std::string dir = settings.dir.empty() ? "." : settings.dir;
    auto walked = icondb::forEachRow(**lite, [&](const icondb::StoredRow& row) {
        if (!isServerIdentity(row.serverUuid) || row.version <= 0) {
            ++counts.conflicting;
            return true;
        }
        auto png = readWhole(iconfiles::iconPathOf(dir, iconFileName(row.serverUuid, row.version)));
        if (!png) {
            ++counts.missingFile;
            return true;
        }
        const std::string digest = pgtable::imageDigest(row.image);
        const auto deadline = std::chrono::steady_clock::now() + kStatementWait;
        auto inserted = pgtable::insertRow(pgc, {row.serverUuid, row.version, row.image, row.link, row.addDate, digest, *png},
                                           deadline, true);
        if (!inserted) {
            failure = inserted.error();
            return false;
        }
        if (*inserted) {
            ++counts.copied;
            return true;
        }
        auto there = pgtable::findDuplicate(pgc, row.serverUuid, digest, deadline);
        if (!there) {
            failure = there.error();
            return false;
        }
        if (*there == row.link) ++counts.present;
        else ++counts.conflicting;
        return true;
    });
    if (walked) return *walked;
    if (failure) return *failure;
    return counts;
}

}  // namespace strovik
