// The icon table in PostgreSQL: its schema (with the version it is at), and
// the statements of a save, a read and a copy, each on a connection and
// bounded by a deadline.
#pragma once

#include "icons/pg_connection.hpp"
#include "icons/served_icons.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace strovik::pgtable {

// The schema version this program writes and reads.
inline constexpr int kSchemaVersion = 1;

// Creates the tables when missing and records the schema version; fails on
// a database whose schema is newer than this program's. Several processes
// may start at once: one of them creates, the others wait.
std::optional<Error> createSchema(pg::Connection& c, Clock::time_point deadline);

// What identifies one image of a server: the SHA-256 of its Base64 text as
// received, as the file store compares that text.
std::string imageDigest(std::string_view image);

// Opens the save's transaction, holding the server's lock until it ends, and
// makes the server cut off its own statements and lock waits by the deadline.
std::optional<Error> beginLocked(pg::Connection& c, std::string_view serverUuid, Clock::time_point deadline);

// The link of the row with this image, or empty.
Result<std::string> findDuplicate(pg::Connection& c, std::string_view serverUuid, std::string_view digest,
                                  Clock::time_point deadline);
// The highest stored version of the server, 0 when it has none.
Result<std::int64_t> highestVersion(pg::Connection& c, std::string_view serverUuid, Clock::time_point deadline);

struct IconRow {
    std::string_view serverUuid;
    std::int64_t version = 0;
    std::string_view image;  // the Base64 text as received
    std::string_view link;
    std::string_view addDate;
    std::string_view digest;
    std::string_view png;
};
// Inserts the row. With `skipConflicts` a row whose version or image the
// server already has is left out: answers whether it was inserted.
Result<bool> insertRow(pg::Connection& c, const IconRow& row, Clock::time_point deadline, bool skipConflicts = false);
// Deletes the rows of the versions beyond the newest `keep`.
std::optional<Error> retireOldVersions(pg::Connection& c, std::string_view serverUuid, std::int64_t keep,
                                       Clock::time_point deadline);

// The image stored as version `version` of the server, or nothing.
Result<std::optional<StoredIcon>> loadIcon(pg::Connection& c, std::string_view serverUuid, std::int64_t version,
                                           Clock::time_point deadline);

}  // namespace strovik::pgtable
