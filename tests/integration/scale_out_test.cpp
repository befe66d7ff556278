// Several instances of the real service binary behind HAProxy, sharing one
// icon store: a SQLite file with one icon directory (one machine), or a
// PostgreSQL database (any number of machines). Fake Java servers send a new favicon on every status request,
// so every answer with an icon link is a new version written by whichever
// instance HAProxy picked. Afterwards every link must be served by every
// instance, and each server's versions must run 1..N without a gap or a
// double, even when an instance is killed in the middle of the burst.
#include "files.hpp"
#include "haproxy_fixture.hpp"
#include "hostile_peers.hpp"
#include "icon_peers.hpp"
#include "loopback_client.hpp"
#include "postgres_fixture.hpp"
#include "service_fixture.hpp"
#include "service_process.hpp"

#include <boost/json.hpp>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

namespace strovik::test {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using std::chrono::milliseconds;

// Links name the balancer, as in production; the test fetches the paths
// from each instance directly.
constexpr std::string_view kBaseUrl = "http://balancer.test/iconcache";

struct IconRow {
    std::string uuid;
    std::int64_t version = 0;
    std::string base64;
    std::string link;
};

// What a shell command writes on stdout, and its status as pclose gives it.
std::string commandOutput(const std::string& cmd, int& status) {
    std::string out;
    FILE* p = ::popen(cmd.c_str(), "r");
    if (p == nullptr) return out;
    char buf[65536];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    status = ::pclose(p);
    return out;
}

// The store every instance shares, and its rows as the test reads them.
class SharedStore {
public:
    virtual ~SharedStore() = default;
    virtual std::vector<std::string> settings() const = 0;
    virtual std::vector<IconRow> rows() const = 0;
};

// One SQLite file and one icon directory on this machine.
class SqliteStore : public SharedStore {
public:
    explicit SqliteStore(const fs::path& dir) : dir_(dir) {}

    std::vector<std::string> settings() const override {
        return {"ICON_BASE_URL=" + std::string(kBaseUrl), "ICON_FS_PATH=" + (dir_ / "icons").string(),
                "ICON_DB_PATH=" + (dir_ / "icons.db").string()};
    }

    std::vector<IconRow> rows() const override {
        struct DbCloser {
            void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
        };
        struct StmtCloser {
            void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
        };
        sqlite3* raw = nullptr;
        const int rc = sqlite3_open_v2((dir_ / "icons.db").c_str(), &raw, SQLITE_OPEN_READWRITE, nullptr);
        std::unique_ptr<sqlite3, DbCloser> db(raw);
        EXPECT_EQ(rc, SQLITE_OK);
        sqlite3_busy_timeout(raw, 5000);
        sqlite3_stmt* st = nullptr;
        sqlite3_prepare_v2(raw, kSelectRows, -1, &st, nullptr);
        std::unique_ptr<sqlite3_stmt, StmtCloser> stmt(st);
        auto text = [&](int i) {
            const auto* t = sqlite3_column_text(st, i);
            return t ? std::string(reinterpret_cast<const char*>(t), static_cast<std::size_t>(sqlite3_column_bytes(st, i)))
                     : std::string();
        };
        std::vector<IconRow> out;
        int step = SQLITE_ERROR;
        while (st && (step = sqlite3_step(st)) == SQLITE_ROW)
            out.push_back({text(0), sqlite3_column_int64(st, 1), text(2), text(3)});
        EXPECT_EQ(step, SQLITE_DONE) << sqlite3_errmsg(raw);
        return out;
    }

    static constexpr const char* kSelectRows = "SELECT tavrenserveruuid, version, pngbase64, pnglink FROM server_icons";

private:
    fs::path dir_;
};

// One PostgreSQL database (ICON_DB_URL), read back with psql.
class PostgresStore : public SharedStore {
public:
    explicit PostgresStore(std::unique_ptr<PostgresServer> server) : server_(std::move(server)) {}

    std::vector<std::string> settings() const override {
        return {"ICON_BASE_URL=" + std::string(kBaseUrl), "ICON_DB_URL=" + server_->url()};
    }

    std::vector<IconRow> rows() const override {
        // "|" between fields: it occurs in no identity, Base64 text or link.
        const std::string cmd = "psql -X -q -A -t -F '|' -d '" + server_->url() + "' -c '" +
                                SqliteStore::kSelectRows + "' 2>&1";
        int status = -1;
        const std::string out = commandOutput(cmd, status);
        EXPECT_EQ(status, 0) << out;
        std::vector<IconRow> rows;
        std::istringstream lines(out);
        for (std::string line; std::getline(lines, line);) {
            std::vector<std::string> f;
            std::istringstream fields(line);
            for (std::string field; std::getline(fields, field, '|');) f.push_back(field);
            if (f.size() != 4) {
                ADD_FAILURE() << "psql line: " << line;
                continue;
            }
            rows.push_back({f[0], std::stoll(f[1]), f[2], f[3]});
        }
        return rows;
    }

private:
    std::unique_ptr<PostgresServer> server_;
};

// Whether the service binary knows a setting (its --help lists every one).
bool serviceKnows(const std::string& binary, const std::string& setting) {
    int status = -1;
    return commandOutput(binary + " --help 2>&1", status).find(setting) != std::string::npos;
}

// The main query's icon link of a status answer; empty when it has none.
std::string iconUrlOf(const std::string& body) {
    try {
        const json::value doc = json::parse(body);
        const auto& q0 = doc.as_object().at("queries").as_array().at(0).as_object();
        if (const auto* link = q0.if_contains("icon_url")) return std::string(link->as_string());
    } catch (const std::exception&) {
    }
    return {};
}

// Posts status requests through the balancer from several threads until
// stopped, keeping the icon link of every answer that came back 200 with one.
class Burst {
public:
    Burst(std::uint16_t port, const std::vector<std::string>& bodies, int threads) {
        for (int t = 0; t < threads; ++t) {
            threads_.emplace_back([this, port, bodies, t] {
                for (std::size_t i = static_cast<std::size_t>(t); !stop_; ++i) {
                    auto r = parseResponse(exchangeWith("127.0.0.1", port, statusRequestBytes(bodies[i % bodies.size()]),
                                                        milliseconds(30000)));
                    if (r.status != 200) continue;  // lost with a killed instance: never answered
                    std::string link = iconUrlOf(r.body);
                    if (link.empty()) continue;
                    std::lock_guard lock(mu_);
                    answered_.push_back(std::move(link));
                }
            });
        }
    }
    ~Burst() { stop(); }

    std::size_t count() const {
        std::lock_guard lock(mu_);
        return answered_.size();
    }
    // Waits (bounded) until `n` answers in all have come.
    void waitFor(std::size_t n) const {
        for (int i = 0; i < 400 && count() < n; ++i) std::this_thread::sleep_for(milliseconds(50));
    }
    std::vector<std::string> stop() {
        stop_ = true;
        for (auto& t : threads_)
            if (t.joinable()) t.join();
        return answered_;
    }

private:
    std::atomic<bool> stop_{false};
    mutable std::mutex mu_;
    std::vector<std::string> answered_;
    std::vector<std::thread> threads_;
};

std::string iconPath(const std::string& link) {
    EXPECT_TRUE(link.starts_with(std::string(kBaseUrl) + "/")) << link;
    return "/iconcache/" + link.substr(kBaseUrl.size() + 1);
}

ParsedResponse get(std::uint16_t port, const std::string& path) {
    return parseResponse(exchangeWith("127.0.0.1", port, "GET " + path + " HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n",
                                      milliseconds(30000)));
}

// How many new icons this instance stored itself, from its metrics.
long storedBy(std::uint16_t port) {
    const std::string body = get(port, "/metrics").body;
    const std::string key = "strovik_icon_saves_total{outcome=\"stored\"} ";
    const auto at = body.find(key);
    return at == std::string::npos ? -1 : std::stol(body.substr(at + key.size()));
}

enum class Store { sqlite, postgres };

class ScaleOut : public ::testing::TestWithParam<Store> {
protected:
    void SetUp() override {
        if (binary_.empty()) GTEST_SKIP() << "service binary not built";
        if (auto why = HaproxyBalancer::missingReason()) GTEST_SKIP() << *why;
        if (GetParam() == Store::sqlite) {
            store_ = std::make_unique<SqliteStore>(dir_);
        } else {
            if (auto why = PostgresServer::missingReason()) GTEST_SKIP() << *why;
            if (!serviceKnows(binary_, "ICON_DB_URL")) GTEST_SKIP() << "this service binary has no ICON_DB_URL";
            std::string error;
            auto server = PostgresServer::start(error);
            ASSERT_TRUE(server) << error;
            store_ = std::make_unique<PostgresStore>(std::move(server));
        }
        // Three identities: the same host on three ports.
        for (int i = 0; i < 3; ++i) {
            servers_.push_back(std::make_unique<IconJavaServer>("127.0.7.31"));
            bodies_.push_back(R"({"type":"java","addr":"127.0.7.31:)" + std::to_string(servers_.back()->port()) +
                              "\"}");
        }
        std::vector<std::uint16_t> ports;
        for (int i = 0; i < 3; ++i) {
            const fs::path own = dir_ / ("instance" + std::to_string(i));
            fs::create_directories(own);
            // Only IP literals are asked for: no name reaches the DNS port.
            auto settings = store_->settings();
            settings.insert(settings.end(), {"DNS_ADDR=127.0.0.1", "DNS_PORT=1"});
            instances_.push_back(std::make_unique<ServiceProcess>(own, settings));
            ports.push_back(instances_.back()->port());
        }
        for (auto& s : instances_) ASSERT_TRUE(s->waitReady()) << s->log();
        std::string error;
        balancer_ = HaproxyBalancer::start(ports, error);
        ASSERT_TRUE(balancer_) << error;
    }
    void TearDown() override {
        balancer_.reset();
        instances_.clear();
        store_.reset();
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }

    // Every answered link names a stored row; per server the versions run
    // 1..N; every row is served with its own image by each running instance.
    // With `exact`, the rows are exactly the answered links.
    void checkStore(const std::vector<std::string>& answered, bool exact) {
        std::map<std::string, IconRow> rowByLink;
        std::map<std::string, std::set<std::int64_t>> versions;
        for (const auto& row : store_->rows()) {
            EXPECT_TRUE(rowByLink.emplace(row.link, row).second) << "link stored twice: " << row.link;
            EXPECT_TRUE(versions[row.uuid].insert(row.version).second) << row.link << ": version stored twice";
        }
        for (const auto& [uuid, vs] : versions) {
            SCOPED_TRACE(uuid);
            EXPECT_EQ(*vs.begin(), 1);
            EXPECT_EQ(*vs.rbegin(), static_cast<std::int64_t>(vs.size())) << "a gap in the versions";
        }

        std::set<std::string> links;
        for (const auto& link : answered) {
            EXPECT_TRUE(links.insert(link).second) << "one link answered twice: " << link;
            EXPECT_TRUE(rowByLink.count(link)) << "answered but not stored: " << link;
        }
        if (exact) {
            EXPECT_EQ(links.size(), rowByLink.size()) << "rows that no answer named";
        }

        std::map<std::string, std::string> sentByBase64;
        for (const auto& s : servers_)
            for (const auto& png : s->sent()) sentByBase64.emplace(base64(png), png);
        for (const auto& [link, row] : rowByLink) {
            SCOPED_TRACE(link);
            auto sent = sentByBase64.find(row.base64);
            ASSERT_NE(sent, sentByBase64.end()) << "the row holds an image that was never sent";
            for (const auto& s : instances_) {
                if (!s->running()) continue;
                auto r = get(s->port(), iconPath(link));
                EXPECT_EQ(r.status, 200) << "instance on port " << s->port();
                EXPECT_TRUE(r.body == sent->second) << "instance on port " << s->port() << " served other bytes";
            }
        }
    }

    const std::string binary_ = serviceBinary();
    const fs::path dir_ = makeTempDir("strovik-scale-out");
    std::unique_ptr<SharedStore> store_;
    std::vector<std::unique_ptr<IconJavaServer>> servers_;
    std::vector<std::string> bodies_;
    std::vector<std::unique_ptr<ServiceProcess>> instances_;
    std::unique_ptr<HaproxyBalancer> balancer_;
};

TEST_P(ScaleOut, EveryInstanceServesEveryIconAnyOfThemStored) {
    Burst burst(balancer_->port(), bodies_, 8);
    burst.waitFor(36);
    const auto answered = burst.stop();
    ASSERT_GE(answered.size(), 36u) << balancer_->log();
    // The balancer really spread the saves: each instance wrote some itself.
    for (const auto& s : instances_) EXPECT_GT(storedBy(s->port()), 0) << "instance on port " << s->port();
    checkStore(answered, /*exact=*/true);
}

TEST_P(ScaleOut, AnInstanceKilledMidBurstLosesNothingAnswered) {
    Burst burst(balancer_->port(), bodies_, 8);
    burst.waitFor(15);
    instances_[1]->kill();
    const std::size_t atKill = burst.count();
    // HAProxy takes the dead instance out; the burst goes on through the others.
    burst.waitFor(atKill + 15);
    const auto answered = burst.stop();
    ASSERT_GE(answered.size(), atKill + 15) << balancer_->log();
    // A save committed by the killed instance whose answer it never sent is
    // a row without an answer: only answered ⊆ stored holds here.
    checkStore(answered, /*exact=*/false);
}

// SQLite works for instances on one machine; PostgreSQL is the store for several.
INSTANTIATE_TEST_SUITE_P(Stores, ScaleOut, ::testing::Values(Store::sqlite, Store::postgres),
                         [](const auto& info) { return info.param == Store::sqlite ? "SQLite" : "PostgreSQL"; });

}  // namespace
}  // namespace strovik::test
