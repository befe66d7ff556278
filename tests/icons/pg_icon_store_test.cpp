// The PostgreSQL icon store against a real server started by the test:
// saves of several stores at once, deadlines while the server or a lock
// holds a save up, the server going away and coming back, reading icons
// back, and the copy from the SQLite store.
#include "icons/icon_cache.hpp"
#include "icons/icon_migration.hpp"
#include "icons/pg_icon_store.hpp"
#include "postgres_fixture.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <sodium.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace strovik {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::string_view kUuid = "0123456789abcdef0123456789abcdef";
constexpr const char* kBase = "https://cdn.example.test/icons";

std::string base64(std::string_view bytes) {
    std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                      sodium_base64_VARIANT_ORIGINAL);
    out.resize(out.size() - 1);
    return out;
}

std::string fakePng(int seed) { return "\x89PNG\r\n\x1a\nicon-" + std::to_string(seed) + std::string(40, 'p'); }
std::string dataUrl(std::string_view bytes) { return std::string(kPngDataUrlPrefix) + base64(bytes); }

template <class T>
T runSync(asio::awaitable<T> op) {
    asio::io_context io;
    std::optional<T> out;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> { out.emplace(co_await std::move(op)); },
                   [](std::exception_ptr e) {
                       if (e) std::rethrow_exception(e);
                   });
    io.run();
    return std::move(*out);
}

Result<std::string> saveSync(IconStore& store, Clock::duration timeout, std::string_view url,
                             std::string_view uuid = kUuid) {
    const Context ctx = Context::withTimeout(timeout);
    return runSync(store.saveIconFromDataUrl(ctx, uuid, url));
}

// Runs statements on a connection of its own (a second process, as far as
// the store can tell).
struct Session {
    explicit Session(const std::string& url) : conn(PQconnectdb(url.c_str()), PQfinish) {}
    std::string exec(const std::string& sql) {
        std::unique_ptr<PGresult, decltype(&PQclear)> r(PQexec(conn.get(), sql.c_str()), PQclear);
        const auto st = PQresultStatus(r.get());
        if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK) return std::string("error: ") + PQresultErrorMessage(r.get());
        return PQntuples(r.get()) > 0 ? std::string(PQgetvalue(r.get(), 0, 0)) : std::string();
    }
    std::unique_ptr<PGconn, decltype(&PQfinish)> conn;
};

class PgIconStoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (auto why = test::PostgresServer::missingReason()) GTEST_SKIP() << *why;
        std::string error;
        pg_ = test::PostgresServer::start(error);
        ASSERT_TRUE(pg_) << error;
        settings_.baseUrl = kBase;
        settings_.dbUrl = pg_->url();
        store_ = open();
        ASSERT_TRUE(store_);
    }
    std::unique_ptr<IconStore> open() {
        auto s = openIconStore(settings_);
        EXPECT_TRUE(s) << s.error().text();
        return s ? std::move(*s) : nullptr;
    }
    std::string scalar(const std::string& sql) { return Session(pg_->url()).exec(sql); }

    IconStoreSettings settings_;
    std::unique_ptr<test::PostgresServer> pg_;
    std::unique_ptr<IconStore> store_;
};

// Two stores with pools of their own, as two instances would have: many new
// images of one server at once get versions 1..N, each once; one image sent
// by all of them at once gets one version.
TEST_F(PgIconStoreTest, StoresSavingAtOnceGetDenseVersionsAndOneVersionPerImage) {
    auto second = open();
    ASSERT_TRUE(second);
    constexpr int kSaves = 12;
    const std::string other = "ffffffffffffffffffffffffffffffff";
    const std::string same = dataUrl(fakePng(999));
    asio::io_context io;
    const Context ctx = Context::withTimeout(60s);
    std::vector<std::optional<Result<std::string>>> distinct(kSaves), repeated(kSaves);
    for (int i = 0; i < kSaves; ++i) {
        IconStore* store = i % 2 == 0 ? store_.get() : second.get();
        auto spawn = [&](auto& slot, std::string uuid, std::string url) {
            asio::co_spawn(
                io,
                [&slot, store, &ctx, uuid, url]() -> asio::awaitable<void> {
                    slot.emplace(co_await store->saveIconFromDataUrl(ctx, uuid, url));
                },
                [](std::exception_ptr e) {
                    if (e) std::rethrow_exception(e);
                });
        };
        spawn(distinct[static_cast<std::size_t>(i)], std::string(kUuid), dataUrl(fakePng(i)));
        spawn(repeated[static_cast<std::size_t>(i)], other, same);
    }
    std::thread helper([&] { io.run(); });
    io.run();
    helper.join();

    std::set<std::string> links, sameLinks;
    for (int i = 0; i < kSaves; ++i) {
        const auto& d = distinct[static_cast<std::size_t>(i)];
        const auto& r = repeated[static_cast<std::size_t>(i)];
        ASSERT_TRUE(d && *d) << (d ? d->error().text() : "no result");
        ASSERT_TRUE(r && *r) << (r ? r->error().text() : "no result");
        links.insert(**d);
        sameLinks.insert(**r);
    }
    std::set<std::string> want;
    for (int v = 1; v <= kSaves; ++v) want.insert(std::string(kBase) + "/" + std::string(kUuid) + "_" + std::to_string(v) + ".png");
    EXPECT_EQ(links, want);
    EXPECT_EQ(sameLinks, std::set<std::string>{std::string(kBase) + "/" + other + "_1.png"});
    EXPECT_EQ(scalar("SELECT count(*) FROM server_icons"), std::to_string(kSaves + 1));
}

// A save that cannot get on (another process holds the server's lock, or
// the server stopped answering) fails by its deadline with an error the
// answer reports, and the store goes on afterwards.
TEST_F(PgIconStoreTest, HeldUpSaveFailsByItsDeadline) {
    ASSERT_TRUE(saveSync(*store_, 10s, dataUrl(fakePng(1))));
    {
        Session holder(pg_->url());
        ASSERT_EQ(holder.exec("BEGIN"), "");
        // The store takes the lock of the identity's first 15 hex digits.
        ASSERT_EQ(holder.exec("SELECT pg_advisory_xact_lock(x'" + std::string(kUuid.substr(0, 15)) + "'::bigint)"), "");
        const auto before = Clock::now();
        auto held = saveSync(*store_, 400ms, dataUrl(fakePng(2)));
        ASSERT_FALSE(held);
        EXPECT_EQ(held.error().code(), ErrorCode::storeUnavailable) << held.error().text();
        EXPECT_LT(Clock::now() - before, 5s);
        EXPECT_TRUE(store_->available());  // slow is not down
    }
    // The lock holder left: the next save gets version 2, nothing is lost.
    auto after = saveSync(*store_, 10s, dataUrl(fakePng(2)));
    ASSERT_TRUE(after) << after.error().text();
    EXPECT_TRUE(after->ends_with("_2.png")) << *after;

    pg_->pause();
    auto stopped = saveSync(*store_, 400ms, dataUrl(fakePng(3)));
    pg_->resume();
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error().code(), ErrorCode::storeUnavailable) << stopped.error().text();
    auto resumed = saveSync(*store_, 10s, dataUrl(fakePng(3)));
    ASSERT_TRUE(resumed) << resumed.error().text();
    EXPECT_TRUE(resumed->ends_with("_3.png")) << *resumed;
}

TEST_F(PgIconStoreTest, ServerGoneFailsSavesUntilItIsBack) {
    ASSERT_TRUE(saveSync(*store_, 10s, dataUrl(fakePng(1))));
    pg_->kill();
    auto gone = saveSync(*store_, 2s, dataUrl(fakePng(2)));
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().code(), ErrorCode::storeUnavailable) << gone.error().text();
    EXPECT_FALSE(store_->available());
    // While down, saves fail at once rather than each trying to connect.
    const auto before = Clock::now();
    auto fast = saveSync(*store_, 2s, dataUrl(fakePng(2)));
    ASSERT_FALSE(fast);
    EXPECT_EQ(fast.error().code(), ErrorCode::storeUnavailable);
    EXPECT_LT(Clock::now() - before, 1s);

    std::string error;
    ASSERT_TRUE(pg_->restart(error)) << error;
    // The store finds the server again by itself, without a save asking.
    for (int i = 0; i < 200 && !store_->available(); ++i) std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(store_->available());
    auto back = saveSync(*store_, 10s, dataUrl(fakePng(2)));
    ASSERT_TRUE(back) << back.error().text();
    EXPECT_TRUE(back->ends_with("_2.png")) << *back;
}

TEST_F(PgIconStoreTest, IconsAreReadBackByTheirFileNames) {
    const std::string png = fakePng(7);
    auto link = saveSync(*store_, 10s, dataUrl(png));
    ASSERT_TRUE(link) << link.error().text();
    const std::string name = link->substr(link->rfind('/') + 1);
    const auto deadline = [] { return Clock::now() + 5s; };
    const auto expectNone = [&](std::string_view n) {
        SCOPED_TRACE(n);
        auto r = runSync(store_->loadIcon(n, deadline()));
        ASSERT_TRUE(r) << r.error().text();
        EXPECT_FALSE(r->has_value());
    };
    for (int pass = 0; pass < 2; ++pass) {  // the second from memory
        auto found = runSync(store_->loadIcon(name, deadline()));
        ASSERT_TRUE(found && *found);
        EXPECT_EQ((*found)->png, png);
        EXPECT_NEAR(static_cast<double>((*found)->addedAt), static_cast<double>(::time(nullptr)), 5);
        EXPECT_EQ((*found)->etag.size(), 34u);
    }
    for (std::string_view n : {std::string_view(""), std::string_view("0123456789abcdef0123456789abcdef_2.png"),
                               std::string_view("0123456789abcdef0123456789abcdef_01.png"),
                               std::string_view("0123456789ABCDEF0123456789abcdef_1.png"),
                               std::string_view("../0123456789abcdef0123456789abcdef_1.png")})
        expectNone(n);
}

TEST(PgIconStore, StartUpFailureNamesNoPassword) {
    for (const char* url : {"postgresql://strovik:s3cret-pw@127.0.0.1:1/strovik",
                            // Not a URI to libpq, which then quotes the whole text.
                            "postgresq://strovik:s3cret-pw@127.0.0.1:1/strovik",
                            "host=127.0.0.1 port=1 password=s3cret-pw user=x", "postgresql://u:s3cret-pw@127.0.0.1:x/db"}) {
        SCOPED_TRACE(url);
        IconStoreSettings settings;
        settings.dbUrl = url;
        auto store = openIconStore(settings);
        ASSERT_FALSE(store);
        EXPECT_EQ(store.error().text().find("s3cret-pw"), std::string::npos) << store.error().text();
        EXPECT_NE(store.error().text(), "");
    }
}

TEST(PgIconStore, LoggedUrlsHideThePassword) {
    const struct {
        const char* url;
        const char* want;
    } cases[] = {
        {"postgresql://u:pw@h:5432/db", "postgresql://u:xxxxx@h:5432/db"},
        {"postgres://u@h/db", "postgres://u@h/db"},
        {"postgresql://h/db?user=u&password=pw&sslmode=disable", "postgresql://h/db?user=u&password=xxxxx&sslmode=disable"},
        {"host=h password=pw dbname=db", "host=h password=xxxxx dbname=db"},
        {"postgresql://u:p%40ss@h/db", "postgresql://u:xxxxx@h/db"},
    };
    for (const auto& c : cases) EXPECT_EQ(maskedDbUrl(c.url), c.want) << c.url;
}

// The copy from the SQLite store: every row whose file is there, once,
// however often it runs; what it cannot copy is counted, not guessed.
TEST_F(PgIconStoreTest, MigrationCopiesTheFileStoreOnce) {
    char tmpl[] = "/tmp/strovik-migrate-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    const fs::path dir = tmpl;
    struct Cleanup {
        fs::path d;
        ~Cleanup() {
            std::error_code ec;
            fs::remove_all(d, ec);
        }
    } cleanup{dir};
    IconStoreSettings lite;
    lite.dir = (dir / "icons").string();
    lite.dbPath = (dir / "icons.db").string();
    lite.baseUrl = kBase;
    {
        auto file = openIconStore(lite);
        ASSERT_TRUE(file) << file.error().text();
        for (int i = 1; i <= 3; ++i) ASSERT_TRUE(saveSync(**file, 10s, dataUrl(fakePng(i))));
        ASSERT_TRUE(saveSync(**file, 10s, dataUrl(fakePng(4)), "ffffffffffffffffffffffffffffffff"));
    }
    fs::remove(fs::path(lite.dir) / (std::string(kUuid) + "_2.png"));
    // The shared store already holds another image as version 3 of the server.
    ASSERT_TRUE(saveSync(*store_, 10s, dataUrl(fakePng(50))));
    ASSERT_TRUE(saveSync(*store_, 10s, dataUrl(fakePng(51))));
    ASSERT_TRUE(saveSync(*store_, 10s, dataUrl(fakePng(52))));
    scalar("DELETE FROM server_icons WHERE version < 3");

    IconStoreSettings both = lite;
    both.dbUrl = pg_->url();
    auto first = migrateIcons(both);
    ASSERT_TRUE(first) << first.error().text();
    EXPECT_EQ(first->copied, 2u);  // version 1 of each server
    EXPECT_EQ(first->present, 0u);
    EXPECT_EQ(first->missingFile, 1u);
    EXPECT_EQ(first->conflicting, 1u);
    auto second = migrateIcons(both);
    ASSERT_TRUE(second) << second.error().text();
    EXPECT_EQ(second->copied, 0u);
    EXPECT_EQ(second->present, 2u);
    EXPECT_EQ(second->missingFile, 1u);
    EXPECT_EQ(second->conflicting, 1u);
    EXPECT_EQ(scalar("SELECT count(*) FROM server_icons"), "3");

    auto copied = runSync(store_->loadIcon(std::string(kUuid) + "_1.png", Clock::now() + 5s));
    ASSERT_TRUE(copied && *copied);
    EXPECT_EQ((*copied)->png, fakePng(1));
    // The next new image continues after the copied versions.
    auto next = saveSync(*store_, 10s, dataUrl(fakePng(60)), "ffffffffffffffffffffffffffffffff");
    ASSERT_TRUE(next) << next.error().text();
    EXPECT_TRUE(next->ends_with("_2.png")) << *next;

    IconStoreSettings noUrl = lite;
    EXPECT_FALSE(migrateIcons(noUrl));
    both.dbPath = (dir / "missing" / "icons.db").string();
    EXPECT_FALSE(migrateIcons(both));
}

}  // namespace
}  // namespace strovik
