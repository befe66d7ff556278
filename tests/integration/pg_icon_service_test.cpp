// The service binary with its icons in a real PostgreSQL: icons served by
// any instance, the store going away and coming back as the answers and
// /readyz tell it, and migrate-icons from the SQLite store.
#include "icon_peers.hpp"
#include "loopback_client.hpp"
#include "postgres_fixture.hpp"
#include "service_fixture.hpp"
#include "service_process.hpp"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace strovik::test {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using std::chrono::milliseconds;

constexpr const char* kBaseUrl = "http://x/iconcache";
constexpr const char* kGameHost = "127.0.7.21";

struct TempDir {
    fs::path path = makeTempDir("strovik-pg-service");
    ~TempDir() {
        std::error_code ec;
        fs::remove_all(path, ec);
    }
};

ParsedResponse request(std::uint16_t port, const std::string& method, const std::string& target,
                       const std::string& headers = "") {
    return parseResponse(exchangeWith("127.0.0.1", port,
                                      method + " " + target + " HTTP/1.1\r\nHost: t\r\nConnection: close\r\n" +
                                          headers + "\r\n",
                                      milliseconds(15000)));
}

json::object status(std::uint16_t port, const IconJavaServer& game) {
    const std::string body = R"({"type":"java","addr":")" + std::string(kGameHost) + ":" + std::to_string(game.port()) + "\"}";
    const std::string raw = exchangeWith("127.0.0.1", port, statusRequestBytes(body), milliseconds(30000));
    dumpAnswer(raw);
    const auto r = parseResponse(raw);
    EXPECT_EQ(r.status, 200) << r.body;
    boost::system::error_code ec;
    auto v = json::parse(r.body, ec);
    if (ec || !v.is_object()) {
        ADD_FAILURE() << r.body;
        return {};
    }
    return v.as_object();
}

std::string iconUrlOf(const json::object& answer) {
    const auto* queries = answer.if_contains("queries");
    if (!queries || !queries->is_array() || queries->as_array().empty()) return "";
    const auto* url = queries->as_array()[0].as_object().if_contains("icon_url");
    return url && url->is_string() ? std::string(url->as_string()) : std::string();
}

std::vector<std::string> errorsOf(const json::object& answer) {
    std::vector<std::string> out;
    if (const auto* e = answer.if_contains("errors"))
        for (const auto& line : e->as_array()) out.emplace_back(line.as_string());
    return out;
}

class PgIconServiceTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (serviceBinary().empty()) GTEST_SKIP() << "service binary not built";
        if (auto why = PostgresServer::missingReason()) GTEST_SKIP() << *why;
        std::string error;
        pg_ = PostgresServer::start(error);
        ASSERT_TRUE(pg_) << error;
    }
    std::vector<std::string> env() const {
        return {std::string("ICON_BASE_URL=") + kBaseUrl, "ICON_DB_URL=" + pg_->url(),
                "ICON_FS_PATH=" + (dir_.path / "icons").string(), "ICON_DB_PATH=" + (dir_.path / "icons.db").string(),
                "DNS_ADDR=127.0.0.1", "DNS_PORT=1", "LOG_ENABLED=true"};
    }

    TempDir dir_;
    std::unique_ptr<PostgresServer> pg_;
};

TEST_F(PgIconServiceTest, AnyInstanceServesTheIconWithItsValidators) {
    IconJavaServer game(kGameHost);
    ServiceProcess a(dir_.path, env()), b(dir_.path, env());
    ASSERT_TRUE(a.waitReady()) << a.log();
    ASSERT_TRUE(b.waitReady()) << b.log();
    EXPECT_EQ(a.log().find(PostgresServer::kPassword), std::string::npos) << a.log();

    const auto answer = status(a.port(), game);
    const std::string url = iconUrlOf(answer);
    ASSERT_TRUE(url.starts_with(std::string(kBaseUrl) + "/")) << json::serialize(answer);
    EXPECT_TRUE(errorsOf(answer).empty());
    const std::string path = "/iconcache/" + url.substr(url.rfind('/') + 1);

    const auto got = request(b.port(), "GET", path);
    ASSERT_EQ(got.status, 200) << got.body;
    EXPECT_EQ(got.header("Content-Type"), "image/png");
    EXPECT_EQ(got.header("Cache-Control"), "public, max-age=31536000, immutable");
    EXPECT_EQ(game.sent().count(got.body), 1u);
    const std::string tag = got.header("ETag"), date = got.header("Last-Modified");
    ASSERT_FALSE(tag.empty());
    ASSERT_FALSE(date.empty());
    EXPECT_EQ(request(a.port(), "GET", path).header("ETag"), tag);

    const struct {
        const char* name;
        std::string method, target, headers;
        int want;
        bool body;
    } cases[] = {
        {"its tag", "GET", path, "If-None-Match: " + tag + "\r\n", 304, false},
        {"another tag", "GET", path, "If-None-Match: \"other\"\r\n", 200, true},
        {"not modified since", "GET", path, "If-Modified-Since: " + date + "\r\n", 304, false},
        {"modified since", "GET", path, "If-Modified-Since: Mon, 01 Jan 2001 00:00:00 GMT\r\n", 200, true},
        {"head", "HEAD", path, "", 200, false},
        {"unknown version", "GET", path.substr(0, path.rfind('_')) + "_99.png", "", 404, true},
        {"no listing", "GET", "/iconcache/", "", 404, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto r = request(b.port(), c.method, c.target, c.headers);
        EXPECT_EQ(r.status, c.want);
        EXPECT_EQ(!r.body.empty(), c.body);
        if (c.want != 404) EXPECT_EQ(r.header("ETag"), tag);
    }
    EXPECT_EQ(request(b.port(), "HEAD", path).header("Content-Length"), std::to_string(got.body.size()));
}

TEST_F(PgIconServiceTest, StoreDownIsReportedAndRecoveredFrom) {
    IconJavaServer game(kGameHost);
    ServiceProcess svc(dir_.path, env());
    ASSERT_TRUE(svc.waitReady()) << svc.log();
    EXPECT_EQ(request(svc.port(), "GET", "/readyz").status, 200);

    pg_->kill();
    const auto answer = status(svc.port(), game);
    // The query stands; only its icon is missing, and the answer says why.
    EXPECT_EQ(iconUrlOf(answer), "");
    const auto errors = errorsOf(answer);
    ASSERT_EQ(errors.size(), 1u) << json::serialize(answer);
    EXPECT_TRUE(errors[0].starts_with("icon save failed: ")) << errors[0];
    EXPECT_EQ(errors[0].find_first_of("0123456789"), std::string::npos) << errors[0];
    const auto down = request(svc.port(), "GET", "/readyz");
    EXPECT_EQ(down.status, 503);
    EXPECT_EQ(down.body, "icon store unavailable\n");

    std::string error;
    ASSERT_TRUE(pg_->restart(error)) << error;
    int ready = 0;
    for (int i = 0; i < 300 && (ready = request(svc.port(), "GET", "/readyz").status) != 200; ++i)
        std::this_thread::sleep_for(milliseconds(50));
    EXPECT_EQ(ready, 200);
    const auto again = status(svc.port(), game);
    EXPECT_NE(iconUrlOf(again), "") << json::serialize(again);
    EXPECT_TRUE(errorsOf(again).empty()) << json::serialize(again);
}

TEST_F(PgIconServiceTest, MigrateIconsCopiesTheFileStoreOnce) {
    IconJavaServer game(kGameHost);
    std::vector<std::string> fileEnv = env();
    std::erase_if(fileEnv, [](const std::string& e) { return e.starts_with("ICON_DB_URL="); });
    std::vector<std::string> links;
    {
        ServiceProcess svc(dir_.path, fileEnv);
        ASSERT_TRUE(svc.waitReady()) << svc.log();
        for (int i = 0; i < 2; ++i) links.push_back(iconUrlOf(status(svc.port(), game)));
    }
    ASSERT_NE(links[0], "");
    ASSERT_NE(links[1], "");

    const auto first = runServiceCommand(dir_.path, {"migrate-icons"}, env());
    EXPECT_EQ(first.status, 0) << first.err;
    EXPECT_EQ(first.out, "copied 2, already present 0, skipped (file missing) 0, skipped (version or image taken) 0\n");
    const auto second = runServiceCommand(dir_.path, {"migrate-icons"}, env());
    EXPECT_EQ(second.status, 0) << second.err;
    EXPECT_EQ(second.out, "copied 0, already present 2, skipped (file missing) 0, skipped (version or image taken) 0\n");

    const auto noUrl = runServiceCommand(dir_.path, {"migrate-icons"}, fileEnv);
    EXPECT_NE(noUrl.status, 0);
    EXPECT_NE(noUrl.err.find("ICON_DB_URL is empty"), std::string::npos) << noUrl.err;

    ServiceProcess svc(dir_.path, env());
    ASSERT_TRUE(svc.waitReady()) << svc.log();
    for (const auto& link : links) {
        const auto r = request(svc.port(), "GET", "/iconcache/" + link.substr(link.rfind('/') + 1));
        EXPECT_EQ(r.status, 200) << link;
        EXPECT_EQ(game.sent().count(r.body), 1u) << link;
    }
}

TEST(PgIconService, UnreachableStoreStopsStartUpWithoutShowingThePassword) {
    if (serviceBinary().empty()) GTEST_SKIP() << "service binary not built";
    TempDir dir;
    const auto run = runServiceCommand(
        dir.path, {},
        {"HTTP_ADDR=127.0.0.1", "HTTP_PORT=" + std::to_string(freeLoopbackPort()), "LOG_ENABLED=true",
         std::string("ICON_BASE_URL=") + kBaseUrl, "ICON_DB_URL=postgresql://strovik:s3cret-pw@127.0.0.1:1/strovik"});
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find("failed to init icon DB: "), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("postgresql://strovik:xxxxx@127.0.0.1:1/strovik"), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find("s3cret-pw"), std::string::npos) << run.err;
}

}  // namespace
}  // namespace strovik::test
