#include "icons/pg_connection.hpp"

#include <libpq-fe.h>
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>

namespace strovik::pg {

namespace {

// libpq's messages end with a line feed and may hold several lines.
std::string oneLine(const char* text) {
    std::string s = text ? text : "";
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
    std::string out;
    for (char c : s) {
        if (c == '\n' || c == '\t') c = ' ';
        if (c == ' ' && !out.empty() && out.back() == ' ') continue;
        out += c;
    }
    s = std::move(out);
    return s.empty() ? std::string("unknown PostgreSQL error") : s;
}

Error unavailable(std::string text) { return Error(ErrorCode::storeUnavailable, std::move(text)); }

void replaceAll(std::string& text, std::string_view what, std::string_view with) {
    if (what.empty()) return;
    for (std::size_t pos = 0; (pos = text.find(what, pos)) != std::string::npos; pos += with.size())
        text.replace(pos, what.size(), with);
}

// libpq may quote the connection text it could not read in its message:
// the password must not travel on in it.
std::string scrubbed(std::string text, const std::string& url) {
    replaceAll(text, url, maskedUrl(url));
    char* err = nullptr;
    if (PQconninfoOption* opts = PQconninfoParse(url.c_str(), &err)) {
        for (PQconninfoOption* o = opts; o->keyword; ++o) {
            if (std::string_view(o->keyword) == "password" && o->val && *o->val) replaceAll(text, o->val, "xxxxx");
        }
        PQconninfoFree(opts);
    }
    PQfreemem(err);
    return text;
}

}  // namespace

const Error& deadlineError() {
    static const Error e(ErrorCode::storeUnavailable, "icon store did not answer in time: context deadline exceeded");
    return e;
}

void ConnCloser::operator()(pg_conn* c) const noexcept { PQfinish(c); }
void ResultClearer::operator()(pg_result* r) const noexcept { PQclear(r); }

int Rows::count() const noexcept { return PQntuples(r_.get()); }
bool Rows::isNull(int row, int col) const noexcept { return PQgetisnull(r_.get(), row, col) != 0; }
std::string_view Rows::value(int row, int col) const noexcept {
    return {PQgetvalue(r_.get(), row, col), static_cast<std::size_t>(PQgetlength(r_.get(), row, col))};
}

std::int64_t Rows::affected() const noexcept {
    const char* n = PQcmdTuples(r_.get());
    return n && *n ? std::atoll(n) : 0;
}

std::optional<Error> Connection::waitSocket(bool forWrite, Clock::time_point deadline) {
    for (;;) {
        const auto now = Clock::now();
        if (now >= deadline) return deadlineError();
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
        pollfd p{PQsocket(conn_.get()), static_cast<short>(forWrite ? POLLOUT : POLLIN), 0};
        if (p.fd < 0) return unavailable("icon store connection lost");
        const int n = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 60'000)));
        if (n > 0) return std::nullopt;
        if (n < 0 && errno != EINTR) return unavailable("icon store: poll failed");
    }
}

Result<std::unique_ptr<Connection>> Connection::open(const std::string& url, Clock::time_point deadline) {
    // expand_dbname: the one value is a URI or key=value text.
    const char* keys[] = {"dbname", "application_name", nullptr};
    const char* values[] = {url.c_str(), "strovik", nullptr};
    std::unique_ptr<Connection> c(new Connection(PQconnectStartParams(keys, values, 1)));
    if (!c->conn_) return unavailable("icon store: out of memory");
    if (PQstatus(c->conn_.get()) == CONNECTION_BAD) {
        return unavailable(scrubbed("icon store connect: " + oneLine(PQerrorMessage(c->conn_.get())), url));
    }
    PostgresPollingStatusType st = PGRES_POLLING_WRITING;
    for (;;) {
        if (st == PGRES_POLLING_OK) break;
        if (st == PGRES_POLLING_FAILED) {
            return unavailable(scrubbed("icon store connect: " + oneLine(PQerrorMessage(c->conn_.get())), url));
        }
        if (auto err = c->waitSocket(st == PGRES_POLLING_WRITING, deadline)) {
            return unavailable("icon store connect: context deadline exceeded");
        }
        st = PQconnectPoll(c->conn_.get());
    }
    // The server's notices (a shutdown under way, say) would go to stderr.
    PQsetNoticeProcessor(c->conn_.get(), [](void*, const char*) {}, nullptr);
    if (PQsetnonblocking(c->conn_.get(), 1) != 0) {
        return unavailable("icon store connect: " + oneLine(PQerrorMessage(c->conn_.get())));
    }
    return c;
}

std::optional<Error> Connection::send(std::string_view sql, const std::vector<Param>& params, bool binaryResult) {
    const std::string text(sql);
    int ok;
    if (params.empty() && !binaryResult) {
        ok = PQsendQuery(conn_.get(), text.c_str());
    } else {
        std::vector<std::string> owned;
        owned.reserve(params.size());
        std::vector<const char*> values;
        std::vector<int> lengths, formats;
        for (const Param& p : params) {
            // Text parameters are NUL-terminated strings for libpq.
            if (!p.binary) owned.emplace_back(p.value);
            values.push_back(p.binary ? p.value.data() : owned.back().c_str());
            lengths.push_back(static_cast<int>(p.value.size()));
            formats.push_back(p.binary ? 1 : 0);
        }
        ok = PQsendQueryParams(conn_.get(), text.c_str(), static_cast<int>(params.size()), nullptr, values.data(),
                               lengths.data(), formats.data(), binaryResult ? 1 : 0);
    }
    if (!ok) {
        broken_ = true;
        return unavailable("icon store: " + oneLine(PQerrorMessage(conn_.get())));
    }
    return std::nullopt;
}

Result<ResultHandle> Connection::collect(Clock::time_point deadline) {
    // Flush what libpq could not write at once.
    for (;;) {
        const int f = PQflush(conn_.get());
        if (f == 0) break;
        if (f < 0) {
            broken_ = true;
            return unavailable("icon store: " + oneLine(PQerrorMessage(conn_.get())));
        }
        if (auto err = waitSocket(true, deadline)) {
            broken_ = true;
            return *err;
        }
    }
    ResultHandle last;
    std::optional<Error> failure;
    for (;;) {
        while (PQisBusy(conn_.get())) {
            if (auto err = waitSocket(false, deadline)) {
                // Mid-statement: the server may still hold our locks, so the
                // connection goes; closing it ends its transaction there.
                broken_ = true;
                return *err;
            }
            if (!PQconsumeInput(conn_.get())) {
                broken_ = true;
                return unavailable("icon store: " + oneLine(PQerrorMessage(conn_.get())));
            }
        }
        ResultHandle r(PQgetResult(conn_.get()));
        if (!r) break;
        const auto status = PQresultStatus(r.get());
        if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK && !failure) {
            const std::string message = oneLine(PQresultErrorMessage(r.get()));
            const char* state = PQresultErrorField(r.get(), PG_DIAG_SQLSTATE);
            const std::string_view code = state ? state : "";
            // Canceled by statement_timeout or lock_timeout: out of time.
            if (code == "57014" || code == "55P03") failure = deadlineError();
            else if (PQstatus(conn_.get()) == CONNECTION_BAD || code.starts_with("08") || code.starts_with("57"))
                failure = unavailable("icon store: " + message);
            else failure = Error("icon store: " + message);
        }
        last = std::move(r);
    }
    if (PQstatus(conn_.get()) == CONNECTION_BAD) broken_ = true;
    if (failure) return *failure;
    if (!last) return unavailable("icon store: no result");
    return last;
}

Result<Rows> Connection::exec(std::string_view sql, const std::vector<Param>& params, Clock::time_point deadline,
                              bool binaryResult) {
    if (Clock::now() >= deadline) return deadlineError();
    if (auto err = send(sql, params, binaryResult)) return *err;
    auto r = collect(deadline);
    if (!r) return r.error();
    return Rows(std::move(*r));
}

std::optional<Error> Connection::run(std::string_view sql, Clock::time_point deadline) {
    auto r = exec(sql, {}, deadline);
    if (!r) return r.error();
    return std::nullopt;
}

bool Connection::usable() const noexcept { return !broken_ && PQstatus(conn_.get()) == CONNECTION_OK; }

bool Connection::inTransaction() const noexcept {
    return PQtransactionStatus(conn_.get()) != PQTRANS_IDLE;
}

std::string maskedUrl(std::string_view url) {
    std::string out(url);
    // URI form: scheme://user:password@host...
    const auto scheme = out.find("://");
    if (scheme != std::string::npos) {
        const auto start = scheme + 3;
        const auto at = out.find('@', start);
        const auto slash = out.find('/', start);
        if (at != std::string::npos && (slash == std::string::npos || at < slash)) {
            const auto colon = out.find(':', start);
            if (colon != std::string::npos && colon < at) out.replace(colon + 1, at - colon - 1, "xxxxx");
        }
    }
    // "password=..." as a URI parameter or a key=value pair.
    for (std::size_t pos = 0; (pos = out.find("password=", pos)) != std::string::npos;) {
        const bool atStart = pos == 0 || out[pos - 1] == '?' || out[pos - 1] == '&' || out[pos - 1] == ' ';
        pos += 9;
        if (!atStart) continue;
        auto end = out.find_first_of("& ", pos);
        if (end == std::string::npos) end = out.size();
        out.replace(pos, end - pos, "xxxxx");
    }
    return out;
}

}  // namespace strovik::pg
