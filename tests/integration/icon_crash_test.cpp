// Crash safety of the icon store: the real service binary stores a new
// favicon on almost every request of a concurrent burst and is killed
// (SIGKILL) in the middle of it, several times. Afterwards the database
// must be intact, every indexed icon's file must be whole and equal to an
// image that was really sent, and a restarted service must serve them all.
#include "hostile_peers.hpp"
#include "loopback_client.hpp"
#include "files.hpp"
#include "icon_peers.hpp"
#include "service_fixture.hpp"

#include <boost/json.hpp>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <thread>

namespace strovik::test {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using std::chrono::milliseconds;

constexpr const char* kBaseUrl = "http://x/iconcache";

// The service binary as a child process, configured by environment only,
// killed and reaped by its own process id.
class ServiceProcess {
public:
    ServiceProcess(const std::string& binary, const fs::path& dir) {
        port_ = freeLoopbackPort();
        std::vector<std::string> env = {
            "HTTP_ADDR=127.0.0.1",
            "HTTP_PORT=" + std::to_string(port_),
            std::string("ICON_BASE_URL=") + kBaseUrl,
            "ICON_FS_PATH=" + (dir / "icons").string(),
            "ICON_DB_PATH=" + (dir / "icons.db").string(),
            "DNS_ADDR=127.0.0.1",
            "DNS_PORT=1",
        };
        for (const char* pass : {"PATH", "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS"}) {
            if (const char* v = std::getenv(pass)) env.push_back(std::string(pass) + "=" + v);
        }
        // Everything the child needs is made before fork: it only execs.
        std::vector<char*> envp;
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        std::string bin = binary;
        char* argv[] = {bin.data(), nullptr};
        const std::string cwd = dir.string();
        logPath_ = dir / "service.log";
        int logFd = ::open(logPath_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);

        pid_ = ::fork();
        if (pid_ == 0) {
            // The working directory holds no .env file, so only the environment counts.
            if (::chdir(cwd.c_str()) != 0) ::exit(126);
            if (logFd >= 0) {
                ::dup2(logFd, 1);
                ::dup2(logFd, 2);
            }
            ::execve(bin.c_str(), argv, envp.data());
            ::exit(127);
        }
        if (logFd >= 0) ::close(logFd);
    }
    ~ServiceProcess() { kill(); }
    ServiceProcess(const ServiceProcess&) = delete;
    ServiceProcess& operator=(const ServiceProcess&) = delete;

    std::uint16_t port() const { return port_; }
    std::string log() const { return readFile(logPath_); }

    // Waits (bounded) until the service accepts connections; false when it
    // exited or never listened.
    bool waitReady() {
        for (int i = 0; i < 600; ++i) {
            int status = 0;
            if (pid_ > 0 && ::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return false;
            }
            int fd = connectTo("127.0.0.1", port_, milliseconds(1000));
            if (fd >= 0) {
                ::close(fd);
                return true;
            }
            std::this_thread::sleep_for(milliseconds(50));
        }
        return false;
    }

    void kill() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
    }

private:
    pid_t pid_ = -1;
    std::uint16_t port_ = 0;
    fs::path logPath_;
};

struct IconRow {
    std::string uuid;
    std::int64_t version = 0;
    std::string base64;
    std::string link;
};

struct StmtCloser {
    void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
};
struct DbCloser {
    void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};

// Opens the database as the restarted service would (a transaction left
// behind by the crash is rolled back), checks it, and reads every row.
std::vector<IconRow> checkDatabase(const fs::path& dbPath) {
    sqlite3* raw = nullptr;
    int rc = sqlite3_open_v2(dbPath.c_str(), &raw, SQLITE_OPEN_READWRITE, nullptr);
    std::unique_ptr<sqlite3, DbCloser> db(raw);
    EXPECT_EQ(rc, SQLITE_OK) << (raw ? sqlite3_errmsg(raw) : "open failed");
    if (rc != SQLITE_OK) return {};

    auto query = [&](const char* sql) {
        sqlite3_stmt* s = nullptr;
        int prc = sqlite3_prepare_v2(db.get(), sql, -1, &s, nullptr);
        EXPECT_EQ(prc, SQLITE_OK) << sqlite3_errmsg(db.get());
        return std::unique_ptr<sqlite3_stmt, StmtCloser>(s);
    };
    auto column = [](sqlite3_stmt* s, int i) {
        const auto* t = sqlite3_column_text(s, i);
        return t ? std::string(reinterpret_cast<const char*>(t), static_cast<std::size_t>(sqlite3_column_bytes(s, i)))
                 : std::string();
    };

    {
        auto check = query("PRAGMA integrity_check");
        std::vector<std::string> lines;
        while (check && sqlite3_step(check.get()) == SQLITE_ROW) lines.push_back(column(check.get(), 0));
        EXPECT_EQ(lines, std::vector<std::string>{"ok"});
    }
    std::vector<IconRow> rows;
    auto all = query("SELECT tavrenserveruuid, version, pngbase64, pnglink FROM server_icons");
    while (all && (rc = sqlite3_step(all.get())) == SQLITE_ROW) {
        rows.push_back({column(all.get(), 0), sqlite3_column_int64(all.get(), 1), column(all.get(), 2),
                        column(all.get(), 3)});
    }
    EXPECT_EQ(rc, SQLITE_DONE) << sqlite3_errmsg(db.get());
    return rows;
}

// Posts status requests from several threads until told to stop; counts
// the answers that carried an icon link.
class Burst {
public:
    Burst(std::uint16_t port, std::vector<std::string> bodies, int threads) {
        for (int t = 0; t < threads; ++t) {
            threads_.emplace_back([this, port, bodies, t] {
                for (std::size_t i = static_cast<std::size_t>(t); !stop_; ++i) {
                    auto r = parseResponse(exchangeWith("127.0.0.1", port, statusRequestBytes(bodies[i % bodies.size()]),
                                                        milliseconds(30000)));
                    if (r.status == 200 && r.body.find("\"icon_url\"") != std::string::npos) ++icons_;
                    if (r.status == 0) std::this_thread::sleep_for(milliseconds(5));  // the service is gone
                }
            });
        }
    }
    ~Burst() { stop(); }
    int icons() const { return icons_.load(); }
    void stop() {
        stop_ = true;
        for (auto& t : threads_)
            if (t.joinable()) t.join();
    }

private:
    std::atomic<bool> stop_{false};
    std::atomic<int> icons_{0};
    std::vector<std::thread> threads_;
};

TEST(IconCrash, KilledMidBurstLeavesEveryIndexedIconWhole) {
    const std::string binary = std::string(STROVIK_BINARY_DIR) + "/strovik";
    if (!fs::exists(binary)) GTEST_SKIP() << "service binary not built: " << binary;

    const fs::path dir = makeTempDir("strovik-icon-crash");
    struct Cleanup {
        fs::path d;
        ~Cleanup() {
            std::error_code ec;
            fs::remove_all(d, ec);
        }
    } cleanup{dir};

    // Three servers, so three identities whose versions grow side by side;
    // 64x64 images make each file write take a moment.
    std::vector<std::unique_ptr<IconJavaServer>> servers;
    std::vector<std::string> bodies;
    for (int i = 0; i < 3; ++i) {
        servers.push_back(std::make_unique<IconJavaServer>("127.0.7.20", 64));
        bodies.push_back(R"({"type":"java","addr":"127.0.7.20:)" + std::to_string(servers.back()->port()) + "\"}");
    }

    std::mt19937 rng(std::random_device{}());
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        ServiceProcess svc(binary, dir);
        ASSERT_TRUE(svc.waitReady()) << svc.log();
        Burst burst(svc.port(), bodies, 8);
        // Let saves pile up, then kill at a random moment in the stream.
        for (int i = 0; i < 600 && burst.icons() < 10; ++i) std::this_thread::sleep_for(milliseconds(50));
        EXPECT_GE(burst.icons(), 10) << svc.log();
        std::this_thread::sleep_for(milliseconds(std::uniform_int_distribution<int>(0, 300)(rng)));
        svc.kill();
        burst.stop();

    }

    std::map<std::string, std::string> sentByBase64;
    for (const auto& s : servers)
        for (const auto& png : s->sent()) sentByBase64.emplace(base64(png), png);

    const auto rows = checkDatabase(dir / "icons.db");
    ASSERT_FALSE(rows.empty());
    std::set<std::pair<std::string, std::int64_t>> versions;
    for (const auto& row : rows) {
        const std::string name = row.uuid + "_" + std::to_string(row.version) + ".png";
        SCOPED_TRACE(name);
        EXPECT_TRUE(versions.emplace(row.uuid, row.version).second) << "version stored twice";
        EXPECT_EQ(row.link, std::string(kBaseUrl) + "/" + name);
        auto sent = sentByBase64.find(row.base64);
        ASSERT_NE(sent, sentByBase64.end()) << "the row holds an image that was never sent";
        ASSERT_TRUE(fs::exists(dir / "icons" / name));
        EXPECT_TRUE(readFile(dir / "icons" / name) == sent->second) << "the file is not the image sent";
    }

    // No file without its row either, but for what a kill between a rename
    // and its commit leaves: a file of the next version of its server, which
    // the next save for that server replaces.
    std::map<std::string, std::int64_t> newest;
    for (const auto& v : versions) newest[v.first] = std::max(newest[v.first], v.second);
    for (const auto& e : fs::directory_iterator(dir / "icons")) {
        const std::string name = e.path().filename().string();
        if (name.starts_with(".")) continue;  // a temporary file, swept at start-up once old
        const auto us = name.find('_');
        ASSERT_NE(us, std::string::npos) << name;
        const std::string uuid = name.substr(0, us);
        const std::int64_t version = std::stoll(name.substr(us + 1));
        if (versions.count({uuid, version})) continue;
        EXPECT_EQ(version, newest[uuid] + 1) << name << " has no row and is not the next version";
    }

    // A restarted service serves every indexed file, and stores new icons.
    ServiceProcess svc(binary, dir);
    ASSERT_TRUE(svc.waitReady()) << svc.log();
    for (const auto& row : rows) {
        const std::string name = row.uuid + "_" + std::to_string(row.version) + ".png";
        auto r = parseResponse(exchangeWith(
            "127.0.0.1", svc.port(), "GET /iconcache/" + name + " HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n",
            milliseconds(30000)));
        EXPECT_EQ(r.status, 200) << name;
        EXPECT_EQ(r.header("Content-Type"), "image/png") << name;
        EXPECT_EQ(r.header("X-Content-Type-Options"), "nosniff") << name;
        EXPECT_TRUE(r.body == readFile(dir / "icons" / name)) << name;
    }
    auto r = parseResponse(exchangeWith("127.0.0.1", svc.port(), statusRequestBytes(bodies[0]), milliseconds(30000)));
    ASSERT_EQ(r.status, 200) << svc.log();
    auto doc = json::parse(r.body).as_object();
    const auto& q0 = doc.at("queries").as_array().at(0).as_object();
    ASSERT_TRUE(q0.contains("icon_url")) << r.body;
    EXPECT_TRUE(std::string(q0.at("icon_url").as_string()).starts_with(std::string(kBaseUrl) + "/")) << r.body;
    svc.kill();
}

}  // namespace
}  // namespace strovik::test
