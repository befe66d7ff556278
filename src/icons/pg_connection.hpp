// One PostgreSQL connection through libpq whose every wait (the connect,
// each statement, the server's lock waits) ends at a deadline: the socket is
// driven without blocking and polled until then, and a connection cut off
// that way is marked broken so its owner drops it.
#pragma once

#include "platform/context.hpp"
#include "platform/result.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct pg_conn;
struct pg_result;

namespace strovik::pg {

struct ConnCloser {
    void operator()(pg_conn* c) const noexcept;
};
struct ResultClearer {
    void operator()(pg_result* r) const noexcept;
};
using ResultHandle = std::unique_ptr<pg_result, ResultClearer>;

// The rows of one statement; the values are text (or the raw bytes of a
// column asked for in binary).
class Rows {
public:
    explicit Rows(ResultHandle r) : r_(std::move(r)) {}
    int count() const noexcept;
    bool isNull(int row, int col) const noexcept;
    std::string_view value(int row, int col) const noexcept;
    // Rows an INSERT, UPDATE or DELETE touched.
    std::int64_t affected() const noexcept;

private:
    ResultHandle r_;
};

// A parameter: text, or raw bytes sent in binary (bytea).
struct Param {
    std::string_view value;
    bool binary = false;
};

class Connection {
public:
    // Connects to `url` (a libpq connection URI or key=value text) by the
    // deadline. The error never holds the URL or its password.
    static Result<std::unique_ptr<Connection>> open(const std::string& url, Clock::time_point deadline);

    // Runs one statement with parameters. With `binaryResult` every column
    // comes back in binary form (for bytea).
    Result<Rows> exec(std::string_view sql, const std::vector<Param>& params, Clock::time_point deadline,
                      bool binaryResult = false);
    // Runs statements without parameters (several, separated by ";").
    std::optional<Error> run(std::string_view sql, Clock::time_point deadline);

    // False once the server went away or a wait was cut off mid-statement:
    // the connection's state is unknown and it must not be used again.
    bool usable() const noexcept;
    bool inTransaction() const noexcept;

private:
    explicit Connection(pg_conn* c) : conn_(c) {}
    std::optional<Error> send(std::string_view sql, const std::vector<Param>& params, bool binaryResult);
    // Waits for every result of what was sent; answers the last one.
    Result<ResultHandle> collect(Clock::time_point deadline);
    std::optional<Error> waitSocket(bool forWrite, Clock::time_point deadline);

    std::unique_ptr<pg_conn, ConnCloser> conn_;
    bool broken_ = false;
};

// The error kinds a caller reacts to: the server could not be reached or
// stopped answering (ErrorCode::storeUnavailable), or the wait ran out
// (ErrorCode::timedOut).
const Error& deadlineError();

// The URL as it may be logged: the password, in the user part or in a
// "password=" parameter, replaced by "xxxxx".
std::string maskedUrl(std::string_view url);

}  // namespace strovik::pg
