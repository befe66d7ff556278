// The icon table in SQLite: connections whose every statement and lock wait
// ends at a deadline, the table and its index, and the queries of a save.
#pragma once

#include "platform/context.hpp"
#include "platform/result.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct sqlite3;

namespace strovik::icondb {

// The error of a statement or lock wait cut off by its deadline.
const Error& deadlineError();

struct SqliteCloser {
    void operator()(sqlite3* db) const noexcept;
};
using DbHandle = std::unique_ptr<sqlite3, SqliteCloser>;

// One connection with the deadline of the save that currently holds it. The
// progress and busy handlers read the deadline, so a statement stops and a
// lock wait gives up when the request's time is over.
struct Connection {
    DbHandle db;
    Clock::time_point deadline = Clock::time_point::max();

    bool expired() const noexcept { return Clock::now() >= deadline; }
    // The error of result code `rc`: the deadline's when it cut the work off.
    Error error(int rc) const;
    // True while a transaction is open on the connection.
    bool inTransaction() const noexcept;
};

// Opens (creating when needed) the database file, with the deadline's
// progress and busy handlers installed.
Result<std::unique_ptr<Connection>> openConnection(const std::string& path);

// Runs statements without results, such as "BEGIN IMMEDIATE" or "COMMIT".
std::optional<Error> exec(const Connection& c, const char* sql);

// Creates the table and its index when missing (also the index of a table
// made before it), waiting a bounded time for another process's lock.
std::optional<Error> createSchema(Connection& c);

// The link of the newest version with exactly this image text, or empty.
Result<std::string> findDuplicate(const Connection& c, std::string_view serverUuid, std::string_view image);

// The highest stored version of the server, 0 when it has none.
Result<std::int64_t> highestVersion(const Connection& c, std::string_view serverUuid);

struct IconRow {
    std::string_view serverUuid;
    std::int64_t version = 0;
    std::string_view image;  // the Base64 text as received
    std::string_view link;
    std::string_view addDate;
};
std::optional<Error> insertRow(const Connection& c, const IconRow& row);

// Deletes the rows of the versions beyond the newest `keep` and answers
// those versions, newest first.
Result<std::vector<std::int64_t>> retireOldVersions(const Connection& c, std::string_view serverUuid,
                                                    std::int64_t keep);

// Every row, oldest first, handed to `visit` one at a time; a false from
// `visit` stops the walk.
struct StoredRow {
    std::string serverUuid;
    std::int64_t version = 0;
    std::string image;
    std::string link;
    std::string addDate;
};
std::optional<Error> forEachRow(const Connection& c, const std::function<bool(const StoredRow&)>& visit);

}  // namespace strovik::icondb
