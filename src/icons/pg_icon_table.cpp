/*
 * Runs the SQL behind the icon store on a connection the caller provides, with every statement
 * bounded by the caller's deadline. A save must begin with beginLocked: its transaction holds the
 * server's advisory lock, so among savers that take it the answers of findDuplicate and
 * highestVersion still hold when insertRow writes. Ending that transaction is left to the caller,
 * and with it the release of the lock; createSchema commits its own. Failures come back as values,
 * so a caller has to check each step before the next.
 */
#include "icons/pg_icon_table.hpp"

#include "icons/icon_names.hpp"

#include <fmt/format.h>
#include <sodium.h>

#include <algorithm>
#include <charconv>
#include <chrono>

namespace strovik::pgtable {

namespace {

// Two processes creating the tables at once would collide in the catalog;
// this lock (a constant of our own) makes one of them wait.
constexpr std::int64_t kSchemaLock = 0x5374726f76696bLL;

// Can run at every start: existing tables are passed over, and the version row goes only into an
// empty strovik_schema. For the same reason, a column edited here does not reach a table that
// already exists. The last statement has no semicolon because createSchema adds it.
constexpr char kCreateTables[] =
    "CREATE TABLE IF NOT EXISTS strovik_schema (version integer NOT NULL);"
    "CREATE TABLE IF NOT EXISTS server_icons ("
    "id bigserial PRIMARY KEY, "
    "tavrenserveruuid text NOT NULL, "
    "version bigint NOT NULL, "
    "pngbase64 text NOT NULL, "
    "pnglink text NOT NULL, "
    "add_date text NOT NULL, "
    "pngdigest bytea NOT NULL, "
    "pngbytes bytea NOT NULL, "
    // The versions of a server are unique, and so is each of its images:
    // two processes saving at once cannot both write one.
    "CONSTRAINT server_icons_identity_version UNIQUE (tavrenserveruuid, version), "
    "CONSTRAINT server_icons_identity_image UNIQUE (tavrenserveruuid, pngdigest));"
    "INSERT INTO strovik_schema (version) SELECT 1 WHERE NOT EXISTS (SELECT 1 FROM strovik_schema)";
constexpr char kSchemaVersionQuery[] = "SELECT max(version) FROM strovik_schema";
constexpr char kSelectDuplicate[] =
    "SELECT pnglink FROM server_icons WHERE tavrenserveruuid = $1 AND pngdigest = $2 LIMIT 1";
// max() over no rows is NULL; COALESCE makes it 0, so a server without icons still yields one
// readable row.
constexpr char kSelectMaxVersion[] = "SELECT COALESCE(max(version), 0) FROM server_icons WHERE tavrenserveruuid = $1";
constexpr char kInsertIcon[] =
    "INSERT INTO server_icons (tavrenserveruuid, version, pngbase64, pnglink, add_date, pngdigest, pngbytes) "
    "VALUES ($1, $2, $3, $4, $5, $6, $7)";
// ON CONFLICT names no constraint, so a clash on the version and a clash on the image are both
// skipped, with zero rows affected.
constexpr char kInsertIconSkipping[] =
    "INSERT INTO server_icons (tavrenserveruuid, version, pngbase64, pnglink, add_date, pngdigest, pngbytes) "
    "VALUES ($1, $2, $3, $4, $5, $6, $7) ON CONFLICT DO NOTHING";
// Counts stored rows, not version numbers, so gaps do no harm. With versions 3 to 7 and a limit of
// 3, the inner query keeps 7, 6 and 5, the minimum is 5, and 3 and 4 go. With fewer rows than the
// limit, the minimum is the lowest stored version and nothing lies below it.
constexpr char kDeleteRetired[] =
    "DELETE FROM server_icons WHERE tavrenserveruuid = $1 AND version < "
    "(SELECT min(version) FROM (SELECT version FROM server_icons WHERE tavrenserveruuid = $1 "
    "ORDER BY version DESC LIMIT $2) AS kept)";
constexpr char kSelectIcon[] =
    "SELECT pngbytes, add_date, encode(pngdigest, 'hex') FROM server_icons "
    "WHERE tavrenserveruuid = $1 AND version = $2";

// Answers 0 when the text does not start with a number or the number does not fit.
std::int64_t parseInt(std::string_view s) {
    std::int64_t v = 0;
    std::from_chars(s.data(), s.data() + s.size(), v);
    return v;
}

// The server's own cut-offs, a little after ours: our poll ends the wait at
// the deadline, theirs makes sure the server lets go of locks too.
std::string timeoutsFor(Clock::time_point deadline) {
    // Rounded up, so a started millisecond still counts. With 2500 ms left the result is 2600; a
    // deadline already past gives 1 + 100 = 101. The lower bound matters because PostgreSQL reads
    // a timeout of 0 as no timeout at all.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    // The settings take at most INT_MAX milliseconds.
    const long long ms = std::min<long long>(std::max<long long>(left, 1), 2'000'000'000) + 100;
    // SET LOCAL lasts until the transaction ends, so this text has to follow a BEGIN.
    return fmt::format("SET LOCAL lock_timeout = {0}; SET LOCAL statement_timeout = {0}", ms);
}

}  // namespace

std::optional<Error> createSchema(pg::Connection& c, Clock::time_point deadline) {
    // The timeouts come before the lock so that waiting for another process is bounded too. The
    // lock belongs to the transaction and goes with COMMIT; since PostgreSQL creates tables
    // transactionally, a failure midway leaves none of them half made.
    const std::string sql = fmt::format("BEGIN; {}; SELECT pg_advisory_xact_lock({}); {}; COMMIT",
                                        timeoutsFor(deadline), kSchemaLock, kCreateTables);
    if (auto err = c.run(sql, deadline)) {
        // A failed statement leaves the transaction open and aborted, still holding the lock. The
        // rollback's own result is dropped, so the caller sees the first error.
        if (c.usable() && c.inTransaction()) c.run("ROLLBACK", deadline);
        return err;
    }
    auto v = c.exec(kSchemaVersionQuery, {}, deadline);
    if (!v) return v.error();
    const std::int64_t version = v->count() == 1 && !v->isNull(0, 0) ? parseInt(v->value(0, 0)) : 0;
    // Only a newer schema is refused; an equal or lower version passes, including the 0 used when
    // no version is recorded.
    if (version > kSchemaVersion) {
        return Error(fmt::format("the icon tables are at schema version {}, newer than this program's {}", version,
                                 kSchemaVersion));
    }
    return std::nullopt;
}

// The result is the 32 raw bytes, not hex, and may contain NUL bytes.
std::string imageDigest(std::string_view image) {
    std::string out(crypto_hash_sha256_BYTES, '\0');
    crypto_hash_sha256(reinterpret_cast<unsigned char*>(out.data()), reinterpret_cast<const unsigned char*>(image.data()),
                       image.size());
    return out;
}

std::optional<Error> beginLocked(pg::Connection& c, std::string_view serverUuid, Clock::time_point deadline) {
    // The identity is hex: its first 15 digits are the lock's key. Servers
    // that share them only wait for each other.
    std::int64_t key = 0;
    // Fifteen hex digits make 60 bits, so the key cannot overflow the signed 64-bit integer. "1f"
    // would give 1 * 16 + 15 = 31. Letters must be lowercase for the arithmetic to hold.
    for (char ch : serverUuid.substr(0, 15)) key = key * 16 + (ch <= '9' ? ch - '0' : ch - 'a' + 10);
    // Success leaves the transaction open. On failure nothing is rolled back here, unlike in
    // createSchema.
    return c.run(fmt::format("BEGIN; {}; SELECT pg_advisory_xact_lock({})", timeoutsFor(deadline), key), deadline);
}

Result<std::string> findDuplicate(pg::Connection& c, std::string_view serverUuid, std::string_view digest,
                                  Clock::time_point deadline) {
    auto r = c.exec(kSelectDuplicate, {{serverUuid}, {digest, true}}, deadline);
    if (!r) return r.error();
    if (r->count() == 0) return std::string();
    return std::string(r->value(0, 0));
}

Result<std::int64_t> highestVersion(pg::Connection& c, std::string_view serverUuid, Clock::time_point deadline) {
    auto r = c.exec(kSelectMaxVersion, {{serverUuid}}, deadline);
    if (!r) return r.error();
    if (r->count() != 1) return Error("icon store: no maximum version");
    return parseInt(r->value(0, 0));
}

Result<bool> insertRow(pg::Connection& c, const IconRow& row, Clock::time_point deadline, bool skipConflicts) {
    const std::string version = std::to_string(row.version);
    auto r = c.exec(skipConflicts ? kInsertIconSkipping : kInsertIcon,
                    {{row.serverUuid}, {version}, {row.image}, {row.link}, {row.addDate}, {row.digest, true},
                     {row.png, true}},
                    deadline);
    if (!r) return r.error();
    // False means the row was skipped as a conflict. Without skipConflicts the same clash is an
    // error, which also aborts the surrounding transaction.
    return r->affected() > 0;
}

std::optional<Error> retireOldVersions(pg::Connection& c, std::string_view serverUuid, std::int64_t keep,
                                       Clock::time_point deadline) {
    const std::string limit = std::to_string(keep);
    auto r = c.exec(kDeleteRetired, {{serverUuid}, {limit}}, deadline);
    if (!r) return r.error();
    return std::nullopt;
}

Result<std::optional<StoredIcon>> loadIcon(pg::Connection& c, std::string_view serverUuid, std::int64_t version,
                                           Clock::time_point deadline) {
    const std::string v = std::to_string(version);
    auto r = c.exec(kSelectIcon, {{serverUuid}, {v}}, deadline, true);
    if (!r) return r.error();
    if (r->count() == 0) return std::optional<StoredIcon>();
    StoredIcon icon;
    icon.png = std::string(r->value(0, 0));
    // An add date that cannot be parsed becomes 0 instead of failing the read.
    icon.addedAt = parseIconAddDate(r->value(0, 1)).value_or(0);
    // The tag is the first 32 hex digits, 16 bytes, of the image's digest; the quotes are part of
    // an entity tag.
    icon.etag = "\"" + std::string(r->value(0, 2).substr(0, 32)) + "\"";
    return std::optional<StoredIcon>(std::move(icon));
}

}  // namespace strovik::pgtable
