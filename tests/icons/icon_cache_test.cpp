/*
 * Tests the icon store by saving data URLs through its coroutine and then reading the outcome
 * straight from the files, the SQLite database or the PostgreSQL table, past the store itself. A
 * shared fixture sets up a fresh directory, settings and store per test; the parameterized suite
 * runs the same cases on both back ends, while a second suite covers what exists for files alone.
 * Tests that change settings_ must call reopen() afterwards, because a store gets its settings
 * when it is opened. Helpers build distinct fake images from a seed, so equal seeds mean a
 * repeated icon and different seeds a new one.
 */
#include "icons/icon_cache.hpp"
#include "files.hpp"

#include "full_disk_vfs.hpp"
#include "postgres_fixture.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <sodium.h>
#include <sqlite3.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>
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

using test::readFile;

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The default identity of the saves: 32 lower-case hex digits, the form that
// ServerIdentityMustBeLowerCaseHex checks for.
constexpr std::string_view kUuid = "0123456789abcdef0123456789abcdef";
constexpr std::string_view kFormatError = "unsupported favicon format (expect data:image/png;base64,...)";

std::string base64(std::string_view bytes) {
    // The length libsodium reports includes the terminating NUL. For 8 bytes it is 13: 12
    // characters of padded base64 and the NUL that the resize below cuts off.
    std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                      sodium_base64_VARIANT_ORIGINAL);
    out.resize(out.size() - 1);  // the terminating NUL
    return out;
}

// Bytes that look like the start of a PNG file, distinct per seed.
std::string fakePng(int seed) {
    // The real eight-byte PNG signature, which the store checks for. What follows makes each seed
    // differ in both content and length: seed 1 gives 8 + 6 + 41 = 55 bytes.
    std::string b = "\x89PNG\r\n\x1a\n";
    b += "icon-" + std::to_string(seed) + std::string(static_cast<std::size_t>(40 + seed), static_cast<char>(seed));
    return b;
}

std::string dataUrl(std::string_view bytes) { return std::string(kPngDataUrlPrefix) + base64(bytes); }

struct Row {
    std::int64_t version;
    std::string pngbase64, pnglink, addDate;
};

// Reads through a read-only connection of its own, so it sees what was committed and not what a
// store believes it wrote. Versions come in ascending order, so back() is the newest row. A query
// that cannot be prepared fails the test and gives no rows.
std::vector<Row> rowsOf(const std::string& dbPath, std::string_view uuid) {
    sqlite3* raw = nullptr;
    sqlite3_open_v2(dbPath.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr);
    std::unique_ptr<sqlite3, decltype(&sqlite3_close)> db(raw, sqlite3_close);
    sqlite3_stmt* st = nullptr;
    std::vector<Row> rows;
    if (sqlite3_prepare_v2(db.get(),
                           "SELECT version, pngbase64, pnglink, add_date FROM server_icons "
                           "WHERE tavrenserveruuid = ? ORDER BY version",
                           -1, &st, nullptr) != SQLITE_OK) {
        ADD_FAILURE() << sqlite3_errmsg(db.get());
        return rows;
    }
    // Declared after db so that it is destroyed first: sqlite3_close refuses to close a connection
    // that still has an open statement.
    std::unique_ptr<sqlite3_stmt, decltype(&sqlite3_finalize)> stmt(st, sqlite3_finalize);
    sqlite3_bind_text(st, 1, uuid.data(), static_cast<int>(uuid.size()), SQLITE_TRANSIENT);
    while (sqlite3_step(st) == SQLITE_ROW) {
        // Building a string from a null pointer is not allowed; this relies on the three text
        // columns being NOT NULL.
        auto text = [&](int i) { return std::string(reinterpret_cast<const char*>(sqlite3_column_text(st, i))); };
        rows.push_back({sqlite3_column_int64(st, 0), text(1), text(2), text(3)});
    }
    return rows;
}

// Runs one save to its end on an io_context driven by this thread.
Result<std::string> saveSync(IconStore& store, const Context& ctx, std::string_view uuid, std::string_view url,
                             std::thread::id* resumedOn = nullptr) {
    // The coroutine borrows the arguments and locals by reference, which holds because io.run()
    // below does not return before its work is done. An exception passed to the completion handler
    // is rethrown out of io.run() into the test.
    asio::io_context io;
    std::optional<Result<std::string>> out;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            out.emplace(co_await store.saveIconFromDataUrl(ctx, uuid, url));
            // Taken after the co_await, so it names the thread on which the caller's coroutine
            // went on, not the one that did the work.
            if (resumedOn) *resumedOn = std::this_thread::get_id();
        },
        [](std::exception_ptr e) {
            if (e) std::rethrow_exception(e);
        });
    io.run();
    // Still empty when the io_context ran out of work before the save finished; reported as an
    // error, not read as a result.
    if (!out) return Error("save did not complete");
    return std::move(*out);
}

enum class Backend { sqlite, postgres };

// The PostgreSQL side of the checks: rows and images as the table holds them.
class PgReader {
public:
    // The handle is owned before its status is looked at, since libpq wants PQfinish even for a
    // connection that failed.
    explicit PgReader(const std::string& url) : conn_(PQconnectdb(url.c_str()), PQfinish) {
        if (PQstatus(conn_.get()) != CONNECTION_OK) ADD_FAILURE() << PQerrorMessage(conn_.get());
    }
    // Rows of the statement; text values, or bytes when `binary`.
    std::vector<std::vector<std::string>> query(const char* sql, const std::vector<std::string>& params = {},
                                                bool binary = false) const {
        // These pointers borrow from params, which outlives the call. Parameters go over as text
        // with their types left to the server, which is why a version can be passed as a string.
        std::vector<const char*> values;
        for (const auto& p : params) values.push_back(p.c_str());
        std::unique_ptr<PGresult, decltype(&PQclear)> r(
            PQexecParams(conn_.get(), sql, static_cast<int>(values.size()), nullptr, values.data(), nullptr, nullptr,
                         binary ? 1 : 0),
            PQclear);
        std::vector<std::vector<std::string>> out;
        if (PQresultStatus(r.get()) != PGRES_TUPLES_OK) {
            ADD_FAILURE() << PQresultErrorMessage(r.get());
            return out;
        }
        for (int i = 0; i < PQntuples(r.get()); ++i) {
            out.emplace_back();
            // The explicit length keeps NUL bytes inside an image; a plain C string would stop at
            // the first one.
            for (int j = 0; j < PQnfields(r.get()); ++j)
                out.back().emplace_back(PQgetvalue(r.get(), i, j), static_cast<std::size_t>(PQgetlength(r.get(), i, j)));
        }
        return out;
    }

private:
    std::unique_ptr<PGconn, decltype(&PQfinish)> conn_;
};

// A store of either back end and what it holds, read straight from its
// files and tables.
template <class TestBase>
class IconStoreFixture : public TestBase {
protected:
    // Asked from SetUp and later, not from a constructor, so the derived suite's answer is the one
    // used.
    virtual Backend backend() const = 0;

    void SetUp() override {
        std::string tmpl = (fs::temp_directory_path() / "strovik-icons-XXXXXX").string();
        // mkdtemp writes the unique name over the X characters in place, so tmpl holds the real
        // path afterwards.
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        dir_ = tmpl;
        // Two levels that do not exist yet. Tests use this to show that a refused save does not
        // even create the directory.
        settings_.dir = (dir_ / "cache" / "icons").string();
        settings_.dbPath = (dir_ / "icons.db").string();
        settings_.baseUrl = "https://cdn.example.test/icons";
        if (!sqlite()) {
            // A skip here returns from SetUp before a store exists, and the test body does not
            // run. TearDown still does, so it has to cope with empty pointers.
            if (auto why = test::PostgresServer::missingReason()) GTEST_SKIP() << *why;
            std::string error;
            pg_ = test::PostgresServer::start(error);
            ASSERT_TRUE(pg_) << error;
            settings_.dbUrl = pg_->url();
            reader_ = std::make_unique<PgReader>(pg_->url());
        }
        auto store = openIconStore(settings_);
        ASSERT_TRUE(store) << store.error().text();
        store_ = std::move(*store);
    }
    void TearDown() override {
        // The store and the reader give up their connections before the server they talk to goes
        // away, and the directory is removed last. The error_code overload keeps a failed removal
        // from throwing.
        store_.reset();
        reader_.reset();
        pg_.reset();
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }

    bool sqlite() const { return backend() == Backend::sqlite; }

    Result<std::string> save(std::string_view url, std::string_view uuid = kUuid) {
        return saveSync(*store_, Context::withTimeout(10s), uuid, url);
    }
    // Gives both back ends the same Row shape in the same order, so a test can compare them
    // without knowing which one it runs on.
    std::vector<Row> rows(std::string_view uuid = kUuid) const {
        if (sqlite()) return rowsOf(settings_.dbPath, uuid);
        std::vector<Row> out;
        for (const auto& r : reader_->query("SELECT version, pngbase64, pnglink, add_date FROM server_icons "
                                            "WHERE tavrenserveruuid = $1 ORDER BY version",
                                            {std::string(uuid)}))
            out.push_back({std::stoll(r[0]), r[1], r[2], r[3]});
        return out;
    }
    // The stored image of a version: its file, or its bytes in the table.
    std::string image(std::string_view uuid, int version) const {
        if (sqlite()) return readFile(iconPath(uuid, version));
        // Binary format returns the column's raw bytes; as text, a bytea value would arrive in
        // escaped form. A version without a row gives an empty string.
        const auto r = reader_->query("SELECT pngbytes FROM server_icons WHERE tavrenserveruuid = $1 AND version = $2",
                                      {std::string(uuid), std::to_string(version)}, true);
        return r.empty() ? std::string() : r[0][0];
    }
    // Goes from the name at the end of a link back to identity and version, and so to the stored
    // image. A name that does not parse gives an empty string.
    std::string imageNamed(const std::string& name) const {
        const auto parsed = parseIconFileName(name);
        return parsed ? image(parsed->serverUuid, static_cast<int>(parsed->version)) : std::string();
    }
    // Files of the icon directory (hidden ones included), or rows of the table.
    std::size_t storedImages() const { return cacheFiles().size(); }
    // PostgreSQL rows are turned into the names their files would have, so one expected set serves
    // both back ends. For example, version 3 of an identity becomes that identity followed by
    // "_3.png".
    std::set<std::string> cacheFiles() const {
        std::set<std::string> names;
        if (!sqlite()) {
            for (const auto& r : reader_->query("SELECT tavrenserveruuid, version FROM server_icons"))
                names.insert(r[0] + "_" + r[1] + ".png");
            return names;
        }
        // The directory first appears with a save; until then an empty set is the right answer and
        // directory_iterator would throw.
        if (!fs::exists(settings_.dir)) return names;
        for (const auto& e : fs::directory_iterator(settings_.dir)) names.insert(e.path().filename().string());
        return names;
    }
    // The old store is closed before the new one opens. This applies changed settings_, and it
    // also stands in for a restart, since the work done on opening an existing store runs again.
    void reopen() {
        store_.reset();
        auto store = openIconStore(settings_);
        ASSERT_TRUE(store) << store.error().text();
        store_ = std::move(*store);
    }
    std::string fileName(int version, std::string_view uuid = kUuid) const {
        return std::string(uuid) + "_" + std::to_string(version) + ".png";
    }
    fs::path iconPath(std::string_view uuid, int version) const {
        return fs::path(settings_.dir) / (std::string(uuid) + "_" + std::to_string(version) + ".png");
    }

    fs::path dir_;
    IconStoreSettings settings_;
    std::unique_ptr<test::PostgresServer> pg_;
    std::unique_ptr<PgReader> reader_;
    std::unique_ptr<IconStore> store_;
};

// One table of cases, two back ends: what a save does is the same on both.
class IconStoreTest : public IconStoreFixture<::testing::TestWithParam<Backend>> {
protected:
    Backend backend() const override { return GetParam(); }
};

// The file store's own cases: files, SQLite locks and crash leftovers.
class FileIconStoreTest : public IconStoreFixture<::testing::Test> {
protected:
    Backend backend() const override { return Backend::sqlite; }
};

// The generator names the runs, so results end in "/sqlite" or "/postgres" and not in an index.
INSTANTIATE_TEST_SUITE_P(Backends, IconStoreTest, ::testing::Values(Backend::sqlite, Backend::postgres),
                         [](const auto& info) { return info.param == Backend::sqlite ? "sqlite" : "postgres"; });

TEST_P(IconStoreTest, FirstIconIsVersionOneWithItsFileAndLink) {
    const std::string png = fakePng(1);
    auto link = save(dataUrl(png));
    ASSERT_TRUE(link) << link.error().text();
    EXPECT_EQ(*link, "https://cdn.example.test/icons/" + std::string(kUuid) + "_1.png");
    EXPECT_EQ(image(kUuid, 1), png);
    EXPECT_EQ(storedImages(), 1u);  // no temporary file left behind
    const auto r = rows();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].version, 1);
    EXPECT_EQ(r[0].pngbase64, base64(png));
    EXPECT_EQ(r[0].pnglink, *link);
}

// Each case uses an identity of its own, so each save is a first one and ends in "_1.png" whatever
// the cases before it stored.
TEST_P(IconStoreTest, TrailingSlashesOfTheBaseLinkCollapseToOne) {
    const struct {
        const char* base;
        const char* uuid;
    } cases[] = {
        {"https://cdn.example.test/i", "00000000000000000000000000000001"},
        {"https://cdn.example.test/i/", "00000000000000000000000000000002"},
        {"https://cdn.example.test/i///", "00000000000000000000000000000003"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.base);
        settings_.baseUrl = c.base;
        reopen();
        auto link = save(dataUrl(fakePng(2)), c.uuid);
        ASSERT_TRUE(link) << link.error().text();
        EXPECT_EQ(*link, std::string("https://cdn.example.test/i/") + c.uuid + "_1.png");
    }
}

TEST_P(IconStoreTest, RepeatedIconReturnsTheEarlierLinkAndAddsNothing) {
    const std::string url = dataUrl(fakePng(3));
    auto first = save(url);
    ASSERT_TRUE(first) << first.error().text();
    // An unchanged modification time shows that the file was not even rewritten with the same
    // bytes. The table has no such time, so the other back end gets a placeholder that is not
    // compared.
    const auto mtimeBefore = sqlite() ? fs::last_write_time(iconPath(kUuid, 1)) : fs::file_time_type();
    for (int i = 0; i < 3; ++i) {
        auto again = save(url);
        ASSERT_TRUE(again) << again.error().text();
        EXPECT_EQ(*again, *first);
    }
    EXPECT_EQ(rows().size(), 1u);
    EXPECT_EQ(storedImages(), 1u);
    if (sqlite()) EXPECT_EQ(fs::last_write_time(iconPath(kUuid, 1)), mtimeBefore);
}

TEST_P(IconStoreTest, NewImageGetsTheNextVersionAndAnOldImageItsOldLink) {
    auto v1 = save(dataUrl(fakePng(4)));
    auto v2 = save(dataUrl(fakePng(5)));
    ASSERT_TRUE(v1 && v2);
    EXPECT_TRUE(v2->ends_with("_2.png")) << *v2;
    EXPECT_EQ(image(kUuid, 2), fakePng(5));

    // The image is version 1 while 2 is the newest: duplicates are looked for among all stored
    // versions, not just the latest.
    auto back = save(dataUrl(fakePng(4)));
    ASSERT_TRUE(back) << back.error().text();
    EXPECT_EQ(*back, *v1);
    EXPECT_EQ(rows().size(), 2u);

    // Versions count per server identity.
    const std::string other = "ffffffffffffffffffffffffffffffff";
    auto otherFirst = save(dataUrl(fakePng(5)), other);
    ASSERT_TRUE(otherFirst);
    EXPECT_TRUE(otherFirst->ends_with(other + "_1.png")) << *otherFirst;
}

TEST_P(IconStoreTest, AddDateIsPlusNineWhateverTheHostZone) {
    const char* old = std::getenv("TZ");
    const std::string saved = old ? old : "";
    // A new seed per zone makes each save add a row. With a repeated image there would be no new
    // date to look at.
    int seed = 10;
    // TZ is set for the whole process. Zones behind UTC, ones with half-hour and quarter-hour
    // offsets and a bare POSIX rule would each show up in a stamp taken from local time.
    for (const char* tz : {"UTC", "America/New_York", "Asia/Kolkata", "Pacific/Chatham", "<-05>5"}) {
        SCOPED_TRACE(tz);
        ::setenv("TZ", tz, 1);
        ::tzset();
        const auto before = std::time(nullptr);
        auto link = save(dataUrl(fakePng(seed++)));
        const auto after = std::time(nullptr);
        ASSERT_TRUE(link) << link.error().text();
        const std::string date = rows().back().addDate;
        // 19 characters of date and time plus the 6 of "+09:00".
        ASSERT_EQ(date.size(), 25u) << date;
        EXPECT_TRUE(date.ends_with("+09:00")) << date;
        std::tm tm{};
        ASSERT_NE(::strptime(date.substr(0, 19).c_str(), "%Y-%m-%dT%H:%M:%S", &tm), nullptr) << date;
        // timegm reads the fields as if they were UTC, so the nine hours come off again: a stamp
        // of 09:00:00 gives midnight UTC. The comparison below allows a second on either side.
        const std::time_t stamped = ::timegm(&tm) - 9 * 3600;
        EXPECT_GE(stamped, before - 1) << date;
        EXPECT_LE(stamped, after + 1) << date;
    }
    if (old) {
        ::setenv("TZ", saved.c_str(), 1);
    } else {
        ::unsetenv("TZ");
    }
    ::tzset();
}

TEST_P(IconStoreTest, LineFeedsInsideTheBase64AreSkippedButKept) {
    const std::string png = fakePng(20);
    const std::string b64 = base64(png);
    std::string broken;
    for (std::size_t i = 0; i < b64.size(); ++i) {
        // Breaks fall after each 16 characters and alternate in kind: at 16 a bare LF, at 32 CR
        // LF, at 48 a bare LF again. One more LF closes the text.
        if (i > 0 && i % 16 == 0) broken += (i % 32 == 0) ? "\r\n" : "\n";
        broken += b64[i];
    }
    broken += "\n";
    auto link = save(std::string(kPngDataUrlPrefix) + broken);
    ASSERT_TRUE(link) << link.error().text();
    EXPECT_EQ(image(kUuid, 1), png);
    // The column keeps the text exactly as it came in, breaks included. Duplicates are matched on
    // that text and not on the decoded image, which is what the second save below shows.
    EXPECT_EQ(rows().at(0).pngbase64, broken);

    // The same image with the line feeds elsewhere is another text: a new version.
    auto other = save(dataUrl(png));
    ASSERT_TRUE(other);
    EXPECT_TRUE(other->ends_with("_2.png")) << *other;
}

TEST_P(IconStoreTest, OtherFormatsAreRejectedBeforeAnythingIsWritten) {
    // The payload itself is valid, so the refusals can come from the prefix alone. Each variant is
    // off in one place: image type, letter case, a missing comma, a leading space or an extra
    // parameter.
    const std::string payload = base64(fakePng(30));
    for (const std::string& url : std::vector<std::string>{"data:image/jpeg;base64," + payload, "DATA:image/png;base64," + payload,
                                  "data:image/PNG;base64," + payload, "data:image/png;base64" + payload,
                                  " data:image/png;base64," + payload, "data:image/png;charset=utf-8;base64," + payload}) {
        SCOPED_TRACE(url.substr(0, 40));
        auto link = save(url);
        ASSERT_FALSE(link);
        EXPECT_EQ(link.error().text(), kFormatError);
    }
    EXPECT_FALSE(fs::exists(settings_.dir));
    EXPECT_TRUE(rows().empty());
}

TEST_P(IconStoreTest, NothingToStoreGivesAnEmptyLinkWithoutError) {
    const std::string url = dataUrl(fakePng(31));
    // The base links are copied into the table before the loop overwrites settings_.baseUrl, so
    // the cases after "storing off" get the real one back.
    const struct {
        const char* name;
        std::string base, uuid, url;
    } cases[] = {
        {"empty favicon", settings_.baseUrl, std::string(kUuid), ""},
        {"storing off", "", std::string(kUuid), url},
        {"no identity", settings_.baseUrl, "", url},
        {"prefix only", settings_.baseUrl, std::string(kUuid), std::string(kPngDataUrlPrefix)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        settings_.baseUrl = c.base;
        reopen();
        auto link = save(c.url, c.uuid);
        // Success with an empty string is a result of its own: a caller must check for it before
        // using the link, and must not take it for a failure.
        ASSERT_TRUE(link) << link.error().text();
        EXPECT_EQ(*link, "");
    }
    EXPECT_FALSE(fs::exists(settings_.dir));
    EXPECT_TRUE(rows().empty());
}

TEST_P(IconStoreTest, BrokenBase64FailsWithoutFileOrRow) {
    // In turn: characters outside the alphabet, missing padding, padding in the middle, data after
    // the padding, a NUL and a space. The NUL case needs the explicit length of 8, or the string
    // would end after "iVBO".
    for (const std::string& text : std::vector<std::string>{"!!!!", "iVBORw0", "iVBO=w0K", "iVBORw0KGgo=AAAA", std::string("iVBO\0w0K", 8),
                                   "iVBO Rw0K"}) {
        SCOPED_TRACE(text);
        auto link = save(std::string(kPngDataUrlPrefix) + text);
        ASSERT_FALSE(link);
        EXPECT_TRUE(link.error().text().starts_with("illegal base64 data at input byte ")) << link.error().text();
    }
    EXPECT_TRUE(rows().empty());
    EXPECT_EQ(storedImages(), 0u);
}

TEST_P(IconStoreTest, SixteenConcurrentSavesForOneServerGetVersionsOneToSixteen) {
    // A second store on the same database file: saves also contend across
    // connections that share no process-local lock.
    auto second = openIconStore(settings_);
    ASSERT_TRUE(second) << second.error().text();
    constexpr int kSaves = 16;
    std::vector<std::string> urls;
    // Built in full before the first save starts, because the coroutines read from this vector
    // while they run.
    for (int i = 0; i < kSaves; ++i) urls.push_back(dataUrl(fakePng(100 + i)));

    asio::io_context io;
    const Context ctx = Context::withTimeout(60s);
    // Sized up front so that each save fills its own element. Two threads may then write without a
    // lock, as nothing moves or grows.
    std::vector<std::optional<Result<std::string>>> results(kSaves);
    for (int i = 0; i < kSaves; ++i) {
        // Even saves go to one store and odd ones to the other. The loop variables are captured by
        // value, since the coroutines run after the loop has ended.
        IconStore* store = i % 2 == 0 ? store_.get() : second->get();
        asio::co_spawn(
            io,
            [&, i, store]() -> asio::awaitable<void> {
                results[static_cast<std::size_t>(i)].emplace(
                    co_await store->saveIconFromDataUrl(ctx, kUuid, urls[static_cast<std::size_t>(i)]));
            },
            [](std::exception_ptr e) {
                if (e) std::rethrow_exception(e);
            });
    }
    // Two threads drive the same io_context, so saves can also resume in parallel. The results are
    // read after both have finished.
    std::thread helper([&] { io.run(); });
    io.run();
    helper.join();

    std::set<std::string> links;
    for (int i = 0; i < kSaves; ++i) {
        SCOPED_TRACE(i);
        const auto& r = results[static_cast<std::size_t>(i)];
        ASSERT_TRUE(r.has_value());
        ASSERT_TRUE(*r) << r->error().text();
        links.insert(**r);
        // The image a link names is that save's.
        const std::string name = (*r)->substr((*r)->rfind('/') + 1);
        // Which save gets which version is open, so the link is followed to its image. A version
        // handed out twice, or a file overwritten by another save, would show here.
        EXPECT_EQ(imageNamed(name), fakePng(100 + i));
    }
    // Comparing whole sets proves that there are no gaps and no duplicates: sixteen saves that
    // shared a link would leave fewer than sixteen entries.
    std::set<std::string> want;
    for (int v = 1; v <= kSaves; ++v) want.insert(settings_.baseUrl + "/" + std::string(kUuid) + "_" + std::to_string(v) + ".png");
    EXPECT_EQ(links, want);
    const auto r = rows();
    ASSERT_EQ(r.size(), static_cast<std::size_t>(kSaves));
    for (int v = 1; v <= kSaves; ++v) EXPECT_EQ(r[static_cast<std::size_t>(v - 1)].version, v);
    EXPECT_EQ(storedImages(), static_cast<std::size_t>(kSaves));
}

TEST_P(IconStoreTest, PassedDeadlineStopsTheSave) {
    // The deadline lies a second in the past before the save begins, so this does not depend on
    // how fast the machine is.
    const Context expired{Clock::now() - 1s, nullptr};
    auto link = saveSync(*store_, expired, kUuid, dataUrl(fakePng(40)));
    ASSERT_FALSE(link);
    EXPECT_EQ(link.error().text(), "context deadline exceeded");
    EXPECT_TRUE(rows().empty());
    EXPECT_EQ(storedImages(), 0u);
}

TEST_F(FileIconStoreTest, LockedDatabaseIsWaitedForOnlyUntilTheDeadline) {
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open(settings_.dbPath.c_str(), &raw), SQLITE_OK);
    std::unique_ptr<sqlite3, decltype(&sqlite3_close)> holder(raw, sqlite3_close);
    // BEGIN IMMEDIATE takes SQLite's write lock at once and keeps it, so the store can still read
    // but cannot write until this connection commits.
    ASSERT_EQ(sqlite3_exec(raw, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);

    auto link = saveSync(*store_, Context::withTimeout(200ms), kUuid, dataUrl(fakePng(41)));
    ASSERT_FALSE(link);
    EXPECT_EQ(link.error().text(), "context deadline exceeded");

    // A lock released while a save waits is waited for, not reported as busy.
    std::thread release([&] {
        std::this_thread::sleep_for(150ms);
        sqlite3_exec(raw, "COMMIT", nullptr, nullptr, nullptr);
    });
    link = saveSync(*store_, Context::withTimeout(30s), kUuid, dataUrl(fakePng(41)));
    // Joined ahead of the assertion: returning from the test with a thread still joinable would
    // terminate the process.
    release.join();
    ASSERT_TRUE(link) << link.error().text();
    EXPECT_TRUE(link->ends_with("_1.png")) << *link;
    EXPECT_EQ(rows().size(), 1u);
}

TEST_P(IconStoreTest, ResumesOnTheCallersThread) {
    // saveSync runs the io_context on this very thread. If the store went on from a thread of its
    // own after the blocking work, the ids would differ.
    std::thread::id resumedOn;
    auto link = saveSync(*store_, Context::withTimeout(10s), kUuid, dataUrl(fakePng(42)), &resumedOn);
    ASSERT_TRUE(link) << link.error().text();
    EXPECT_EQ(resumedOn, std::this_thread::get_id());
}

TEST_F(FileIconStoreTest, FileSystemFailuresAddNoRow) {
    // The target name is taken by a directory: the rename into place fails.
    ASSERT_TRUE(fs::create_directories(iconPath(kUuid, 1)));
    auto link = save(dataUrl(fakePng(50)));
    ASSERT_FALSE(link);
    EXPECT_TRUE(link.error().text().starts_with("rename ")) << link.error().text();
    EXPECT_TRUE(rows().empty());
    EXPECT_EQ(storedImages(), 1u);  // only that directory: the temporary file is gone

    // The icon directory cannot be made below a regular file.
    const fs::path blocker = dir_ / "blocker";
    std::ofstream(blocker) << "x";
    settings_.dir = (blocker / "icons").string();
    reopen();
    link = save(dataUrl(fakePng(51)));
    ASSERT_FALSE(link);
    // The message names the component that stands in the way, not the full directory asked for.
    EXPECT_EQ(link.error().text(), "mkdir " + blocker.string() + ": not a directory");
    EXPECT_TRUE(rows().empty());
}

TEST_F(FileIconStoreTest, EmptyDirectorySettingMeansTheWorkingDirectory) {
    const fs::path cwd = dir_ / "cwd";
    fs::create_directories(cwd);
    const fs::path before = fs::current_path();
    fs::current_path(cwd);
    settings_.dir = "";
    reopen();
    auto link = save(dataUrl(fakePng(80)));
    // Put back before the assertion, so that a failure does not leave later tests in a directory
    // that TearDown removes.
    fs::current_path(before);
    ASSERT_TRUE(link) << link.error().text();
    EXPECT_EQ(readFile(cwd / (std::string(kUuid) + "_1.png")), fakePng(80));
}

TEST_P(IconStoreTest, ServerIdentityMustBeLowerCaseHex) {
    // The identity becomes part of a file name, so a path must not get through. The others are
    // upper case, 16 digits and 33 digits, next to the 32 that are accepted.
    for (std::string uuid : {"../../../../etc/passwd", "0123456789ABCDEF0123456789ABCDEF", "0123456789abcdef",
                             "0123456789abcdef0123456789abcdef0"}) {
        SCOPED_TRACE(uuid);
        EXPECT_FALSE(save(dataUrl(fakePng(60)), uuid));
    }
    EXPECT_EQ(storedImages(), 0u);
}

TEST_P(IconStoreTest, OnlyPNGImagesWithinTheSizeCapAreStored) {
    settings_.maxBytes = 200;
    reopen();
    // fakePng(1) is 55 bytes, so 145 are added to make 200. The cap counts decoded bytes: the
    // base64 text of this image is 268 characters long and is still accepted.
    const std::string atCap = fakePng(1) + std::string(200 - fakePng(1).size(), 'x');
    const struct {
        const char* name;
        std::string bytes;
        std::string err;  // empty: stored
    } cases[] = {
        {"gif", "GIF89a" + std::string(40, '\1'), "favicon is not a PNG image"},
        {"html", "<svg onload=alert(1)>", "favicon is not a PNG image"},
        {"signature cut short", "\x89PNG\r\n\x1a", "favicon is not a PNG image"},
        {"signature one byte off", "\x89PNG\r\n\x1a\x0b" + std::string(40, 'x'), "favicon is not a PNG image"},
        {"one byte over the cap", atCap + "x", "favicon is larger than 200 bytes"},
        {"exactly at the cap", atCap, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto before = cacheFiles();
        auto link = save(dataUrl(c.bytes));
        // The stored case must stay last in the table, because the refused ones check that there
        // are no rows at all.
        if (c.err.empty()) {
            ASSERT_TRUE(link) << link.error().text();
            EXPECT_EQ(image(kUuid, 1), c.bytes);
            continue;
        }
        ASSERT_FALSE(link);
        EXPECT_EQ(link.error().text(), c.err);
        EXPECT_EQ(cacheFiles(), before);
        EXPECT_TRUE(rows().empty());
    }
}

TEST_P(IconStoreTest, FailedSaveIsLoggedOnlyWhenLoggingIsOn) {
    const std::string notPng = dataUrl("GIF89a");
    for (bool on : {false, true}) {
        SCOPED_TRACE(on);
        settings_.logEnabled = on;
        reopen();
        testing::internal::CaptureStderr();
        auto link = save(notPng);
        const std::string logged = testing::internal::GetCapturedStderr();
        ASSERT_FALSE(link);
        if (on) {
            // Only the end of the line is compared; what the log puts in front of it is left open.
            EXPECT_TRUE(logged.ends_with(" icon save for " + std::string(kUuid) + " failed: favicon is not a PNG image\n"))
                << logged;
        } else {
            EXPECT_EQ(logged, "");
        }
    }
}

// Whatever step fails, no file is left without its row and no row without
// its file, and the store goes on saving afterwards.
TEST_F(FileIconStoreTest, FailureAtAnyStepLeavesNeitherFileNorRow) {
    // A failing insert, as a full disk or a broken table would make it.
    {
        sqlite3* raw = nullptr;
        ASSERT_EQ(sqlite3_open(settings_.dbPath.c_str(), &raw), SQLITE_OK);
        std::unique_ptr<sqlite3, decltype(&sqlite3_close)> db(raw, sqlite3_close);
        // RAISE(FAIL) stops the insert with the given message but does not end the transaction
        // around it, so undoing the save is left to the store. The trigger lives in the database
        // file and therefore also hits the store's own connection.
        ASSERT_EQ(sqlite3_exec(raw,
                               "CREATE TRIGGER refuse BEFORE INSERT ON server_icons "
                               "BEGIN SELECT RAISE(FAIL, 'database or disk is full'); END",
                               nullptr, nullptr, nullptr),
                  SQLITE_OK);
        auto link = save(dataUrl(fakePng(1)));
        ASSERT_FALSE(link);
        EXPECT_EQ(link.error().text(), "database or disk is full");
        EXPECT_TRUE(rows().empty());
        EXPECT_TRUE(cacheFiles().empty());
        ASSERT_EQ(sqlite3_exec(raw, "DROP TRIGGER refuse", nullptr, nullptr, nullptr), SQLITE_OK);
    }

    // A failing commit: the file was already renamed into place.
    {
        test::FullDiskVfs vfs;
        // Opened again after the VFS is registered; the connections from SetUp would bypass it.
        reopen();
        // Armed after the reopen, so that the one failure is not used up by a write made while
        // opening.
        vfs.failNextMainDbWrites(1);
        auto link = save(dataUrl(fakePng(2)));
        ASSERT_FALSE(link);
        EXPECT_EQ(vfs.failedWrites(), 1);
        EXPECT_EQ(link.error().text(), "database or disk is full");
        EXPECT_TRUE(rows().empty());
        EXPECT_TRUE(cacheFiles().empty());

        // The single failure is spent, so the same store must work again. It gets version 1, as
        // the failed save left no row to count from.
        auto next = save(dataUrl(fakePng(3)));
        ASSERT_TRUE(next) << next.error().text();
        EXPECT_EQ(cacheFiles(), std::set<std::string>{fileName(1)});
        store_.reset();  // its connections use the VFS
    }
    // The VFS is gone by now, so this reads through the ordinary one and shows that the second
    // save really reached the database file.
    reopen();
    const auto r = rows();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].pngbase64, base64(fakePng(3)));
    EXPECT_EQ(image(kUuid, 1), fakePng(3));
}

// What a crash can leave: a file renamed into place whose row was never
// committed, and the temporary files of saves cut short.
TEST_F(FileIconStoreTest, LeftoversOfACrashAreToleratedAndSwept) {
    fs::create_directories(settings_.dir);
    std::ofstream(iconPath(kUuid, 1), std::ios::binary) << "half of an uncommitted save";
    // The form the store recognizes as its own: a dot, the icon's file name, 12 hex digits and
    // ".tmp". The other names each break one condition: fresh is too young, foreign lacks the
    // form, and notHex has an X among the digits.
    const std::string stale = "." + fileName(3) + ".00aa11bb22cc.tmp";
    const std::string fresh = "." + fileName(4) + ".00aa11bb22cd.tmp";
    const std::string foreign = ".notes.tmp";
    const std::string notHex = "." + fileName(5) + ".00aa11bb22cX.tmp";
    for (const auto& n : {stale, fresh, foreign, notHex}) std::ofstream(fs::path(settings_.dir) / n) << "x";
    const auto old = fs::file_time_type::clock::now() - 2min;
    // foreign and notHex are aged as well, so that their names alone can be what saves them.
    for (const auto& n : {stale, foreign, notHex}) fs::last_write_time(fs::path(settings_.dir) / n, old);

    reopen();
    // The sweep runs on opening. fileName(1) stays although it has no row: it has a final name,
    // not a temporary one, and the next save simply replaces it.
    EXPECT_EQ(cacheFiles(), (std::set<std::string>{fileName(1), fresh, foreign, notHex}));

    // The uncommitted version is taken again and its file replaced.
    auto link = save(dataUrl(fakePng(1)));
    ASSERT_TRUE(link) << link.error().text();
    EXPECT_TRUE(link->ends_with(fileName(1))) << *link;
    EXPECT_EQ(image(kUuid, 1), fakePng(1));
    EXPECT_EQ(rows().size(), 1u);
}

TEST_F(FileIconStoreTest, ExistingDatabaseGetsTheIndexTheQueriesUse) {
    // Closes the store from SetUp before its database file is removed and made anew by hand.
    store_.reset();
    fs::remove(settings_.dbPath);
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open(settings_.dbPath.c_str(), &raw), SQLITE_OK);
    std::unique_ptr<sqlite3, decltype(&sqlite3_close)> db(raw, sqlite3_close);
    // The table as databases made before the index have it.
    ASSERT_EQ(sqlite3_exec(raw,
                           "CREATE TABLE server_icons (id INTEGER PRIMARY KEY AUTOINCREMENT, tavrenserveruuid TEXT "
                           "NOT NULL, version INTEGER NOT NULL, pngbase64 TEXT NOT NULL, pnglink TEXT NOT NULL, "
                           "add_date TEXT NOT NULL)",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    // Collects the first column of each result row as text, on the connection that made the table
    // and not through the store.
    const auto column = [&](const char* sql) {
        std::vector<std::string> out;
        sqlite3_stmt* st = nullptr;
        if (sqlite3_prepare_v2(raw, sql, -1, &st, nullptr) != SQLITE_OK) {
            ADD_FAILURE() << sqlite3_errmsg(raw);
            return out;
        }
        while (sqlite3_step(st) == SQLITE_ROW) out.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)));
        sqlite3_finalize(st);
        return out;
    };
    // Indexes that SQLite creates by itself have a null sql; the condition leaves those out.
    const char* indexSql = "SELECT sql FROM sqlite_master WHERE type = 'index' AND tbl_name = 'server_icons' AND sql IS NOT NULL";
    EXPECT_TRUE(column(indexSql).empty());

    reopen();
    EXPECT_EQ(column(indexSql), std::vector<std::string>{"CREATE INDEX server_icons_identity_version ON server_icons "
                                                         "(tavrenserveruuid, version)"});
    // Each query of a save searches the index; none scans the table or sorts.
    for (const char* q : {"SELECT pnglink FROM server_icons WHERE tavrenserveruuid = ? AND pngbase64 = ? ORDER BY "
                          "version DESC LIMIT 1",
                          "SELECT MAX(version) FROM server_icons WHERE tavrenserveruuid = ?",
                          "SELECT DISTINCT version FROM server_icons WHERE tavrenserveruuid = ? ORDER BY version DESC "
                          "LIMIT -1 OFFSET ?",
                          "DELETE FROM server_icons WHERE tavrenserveruuid = ? AND version <= ?"}) {
        SCOPED_TRACE(q);
        std::string plan;
        sqlite3_stmt* st = nullptr;
        // EXPLAIN QUERY PLAN describes the query without running it, so its parameters can stay
        // unbound. The readable text is in the fourth column, index 3.
        ASSERT_EQ(sqlite3_prepare_v2(raw, (std::string("EXPLAIN QUERY PLAN ") + q).c_str(), -1, &st, nullptr),
                  SQLITE_OK);
        while (sqlite3_step(st) == SQLITE_ROW) plan += std::string(reinterpret_cast<const char*>(sqlite3_column_text(st, 3))) + "\n";
        sqlite3_finalize(st);
        // Matches both "USING INDEX" and "USING COVERING INDEX". SCAN would mean a walk through
        // the whole table, and TEMP B-TREE a separate sort that the order of the index should make
        // needless.
        EXPECT_NE(plan.find("INDEX server_icons_identity_version"), std::string::npos) << plan;
        EXPECT_EQ(plan.find("SCAN"), std::string::npos) << plan;
        EXPECT_EQ(plan.find("TEMP B-TREE"), std::string::npos) << plan;
    }
}

TEST_P(IconStoreTest, OnlyTheNewestVersionsAreKeptWhenLimited) {
    settings_.maxVersions = 2;
    reopen();
    const std::string other = "ffffffffffffffffffffffffffffffff";
    ASSERT_TRUE(save(dataUrl(fakePng(90)), other));
    for (int i = 1; i <= 4; ++i) ASSERT_TRUE(save(dataUrl(fakePng(i))));
    auto versions = [&] {
        std::vector<std::int64_t> v;
        for (const auto& r : rows()) v.push_back(r.version);
        return v;
    };
    // Image i became version i here, so with a limit of 2 the first two are gone. The other
    // identity keeps its single version: the limit counts per server.
    EXPECT_EQ(versions(), (std::vector<std::int64_t>{3, 4}));
    EXPECT_EQ(cacheFiles(), (std::set<std::string>{fileName(1, other), fileName(3), fileName(4)}));

    // A retired image is no duplicate any more: it comes back as a new version.
    auto back = save(dataUrl(fakePng(1)));
    ASSERT_TRUE(back);
    // Numbers go on from the highest version and are not reused, so an old link cannot come to
    // show a different image. Storing version 5 retires version 3.
    EXPECT_TRUE(back->ends_with(fileName(5))) << *back;
    // A kept one still is.
    auto kept = save(dataUrl(fakePng(4)));
    ASSERT_TRUE(kept);
    EXPECT_TRUE(kept->ends_with(fileName(4))) << *kept;
    // Saving the kept image again changed nothing; a duplicate neither adds a version nor retires
    // one.
    EXPECT_EQ(versions(), (std::vector<std::int64_t>{4, 5}));

    // A file whose removal a crash cut off after the commit goes with the
    // next retirement of that server.
    if (sqlite()) std::ofstream(iconPath(kUuid, 3), std::ios::binary) << fakePng(3);
    ASSERT_TRUE(save(dataUrl(fakePng(6))));
    // Version 6 pushes out 4. The file of version 3 has no row any more, so it would stay for good
    // if files were removed only for the rows just deleted.
    EXPECT_EQ(versions(), (std::vector<std::int64_t>{5, 6}));
    EXPECT_EQ(cacheFiles(), (std::set<std::string>{fileName(1, other), fileName(5), fileName(6)}));
    EXPECT_EQ(rows(other).size(), 1u);
}

TEST_F(FileIconStoreTest, RetiredFilesStayWhenTheCommitFails) {
    settings_.maxVersions = 1;
    test::FullDiskVfs vfs;
    reopen();
    ASSERT_TRUE(save(dataUrl(fakePng(1))));
    vfs.failNextMainDbWrites(1);
    // This save would add version 2 and retire version 1 in one transaction. The failed commit
    // brings the row of version 1 back, so its file may be deleted only once the commit has
    // succeeded; otherwise that row would point to nothing.
    ASSERT_FALSE(save(dataUrl(fakePng(2))));
    EXPECT_EQ(vfs.failedWrites(), 1);
    EXPECT_EQ(cacheFiles(), std::set<std::string>{fileName(1)});
    ASSERT_EQ(rows().size(), 1u);
    EXPECT_EQ(rows()[0].version, 1);
    EXPECT_EQ(image(kUuid, 1), fakePng(1));
    store_.reset();  // its connections use the VFS
}

TEST(OpenIconStore, ReportsUnusablePaths) {
    IconStoreSettings settings;
    settings.dbPath = "";
    auto empty = openIconStore(settings);
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().text(), "ICON_DB_PATH is empty");

    // The parent directories do not exist and are not created for the database, unlike the icon
    // directory. The message is SQLite's own.
    settings.dbPath = (fs::temp_directory_path() / "strovik-no-such-dir-a8d2" / "x" / "icons.db").string();
    auto missing = openIconStore(settings);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().text(), "unable to open database file");
}

TEST_F(FileIconStoreTest, TableHasTheDocumentedColumnsAndSurvivesReopening) {
    auto icon = save(dataUrl(fakePng(70)));
    ASSERT_TRUE(icon);
    store_.reset();
    auto reopened = openIconStore(settings_);
    ASSERT_TRUE(reopened) << reopened.error().text();
    store_ = std::move(*reopened);
    EXPECT_EQ(rows().size(), 1u);

    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open_v2(settings_.dbPath.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    std::unique_ptr<sqlite3, decltype(&sqlite3_close)> db(raw, sqlite3_close);
    sqlite3_stmt* st = nullptr;
    // The two digits at the end of each expected entry are the notnull and pk flags: "id INTEGER
    // 01" is a primary key without NOT NULL, and "version INTEGER 10" is NOT NULL and no key.
    ASSERT_EQ(sqlite3_prepare_v2(raw, "SELECT name, type, \"notnull\", pk FROM pragma_table_info('server_icons')", -1,
                                 &st, nullptr),
              SQLITE_OK);
    std::unique_ptr<sqlite3_stmt, decltype(&sqlite3_finalize)> stmt(st, sqlite3_finalize);
    std::vector<std::string> columns;
    while (sqlite3_step(st) == SQLITE_ROW) {
        columns.push_back(std::string(reinterpret_cast<const char*>(sqlite3_column_text(st, 0))) + " " +
                          reinterpret_cast<const char*>(sqlite3_column_text(st, 1)) + " " +
                          std::to_string(sqlite3_column_int(st, 2)) + std::to_string(sqlite3_column_int(st, 3)));
    }
    EXPECT_EQ(columns, (std::vector<std::string>{"id INTEGER 01", "tavrenserveruuid TEXT 10", "version INTEGER 10",
                                                 "pngbase64 TEXT 10", "pnglink TEXT 10", "add_date TEXT 10"}));

    // The next version continues after reopening.
    auto next = save(dataUrl(fakePng(71)));
    ASSERT_TRUE(next);
    EXPECT_TRUE(next->ends_with("_2.png")) << *next;
}

}  // namespace
}  // namespace strovik
