/*
 * These tests pin down how settings reach the program: loadConfig reads environment variables and
 * an optional .env file in the working directory, falls back to defaults, and reports unreadable
 * input on stderr. The ConfigTest fixture gives each test a private working directory and clears
 * the listed variables before and after it. A typical test sets a variable or writes a .env file,
 * calls loadConfig, then compares the resulting Config or the captured stderr. Because loading a
 * .env file also changes the process environment, the clearing after a test matters as much as the
 * clearing before it. The port parser is tested apart, without the fixture.
 */
#include "service/config.hpp"
#include "service/settings.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>

namespace strovik {
namespace {

// A variable that a test of this fixture sets, directly or through a .env file, has to be listed
// here, or its value would carry over into the next test in the same process. The two STROVIK_TEST
// names let tests see what a .env file puts into the environment.
const char* const kVars[] = {"HTTP_ADDR", "HTTP_PORT", "LOG_ENABLED", "USE_PROXY", "DNS_MODE", "DNS_ADDR",
                             "DNS_PORT", "PROXY_LIST_PATH", "PROXY_BLACKLIST_MINUTES", "PROXY_MAX_ATTEMPTS",
                             "REQUEST_TIMEOUT_SECONDS", "ICON_FS_PATH", "ICON_BASE_URL", "ICON_DB_PATH",
                             "ICON_DB_URL", "ICON_DIR_LISTING", "RESULT_CACHE_SECONDS", "RESULT_CACHE_MAX_ENTRIES", "RESULT_CACHE_MAX_BYTES",
                             "METRICS", "ACCESS_LOG", "STROVIK_TEST_A", "STROVIK_TEST_B"};

// Runs each case in a clean environment and an empty working directory.
class ConfigTest : public ::testing::Test {
protected:
    // The old working directory is read before the change, so that TearDown can go back to it.
    // Moving into an empty directory keeps a .env file lying where the tests were started from
    // taking part.
    void SetUp() override {
        for (const char* v : kVars) unsetenv(v);
        old_ = std::filesystem::current_path();
        // The process id keeps test processes that run side by side apart. Tests within one
        // process reuse the same path, which works because TearDown removes it each time.
        dir_ = std::filesystem::temp_directory_path() / ("strovik-cfg-" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir_);
        std::filesystem::current_path(dir_);
    }
    // The process leaves the directory before deleting it, so the next test's SetUp finds a
    // working directory that still exists. The variables are cleared again because loadConfig may
    // have copied names from .env into the environment.
    void TearDown() override {
        std::filesystem::current_path(old_);
        std::filesystem::remove_all(dir_);
        for (const char* v : kVars) unsetenv(v);
    }
    // The stream is a temporary, so the file is flushed and closed when the statement ends, before
    // a following loadConfig reads it. Opening it truncates, so a second call replaces the earlier
    // text and does not add to it.
    void writeDotenv(const std::string& text) { std::ofstream(dir_ / ".env") << text; }

    std::filesystem::path old_, dir_;
};

// With no variables and no .env file, every value checked here is a pure default. Later tests rely
// on these same numbers as the fallback, for instance 3 attempts, 5 seconds and port 8080, so
// changing a default means changing them too.
TEST_F(ConfigTest, DefaultsWhenNothingIsSet) {
    Config c = loadConfig();
    EXPECT_EQ(c.httpAddr, "0.0.0.0");
    EXPECT_EQ(c.httpPort, "8080");
    EXPECT_FALSE(c.logEnabled);
    EXPECT_FALSE(c.useProxy);
    EXPECT_EQ(c.dnsMode, DnsTransport::udp);
    EXPECT_EQ(c.dnsServer, "9.9.9.9");
    EXPECT_EQ(c.dnsPort, "53");
    EXPECT_EQ(c.proxyListPath, "./proxy.txt");
    EXPECT_EQ(c.proxyBlacklistMinutes, 10);
    EXPECT_EQ(c.proxyMaxAttempts, 3);
    EXPECT_EQ(c.requestTimeoutSeconds, 5);
    EXPECT_EQ(c.iconFsPath, "./mcicc");
    EXPECT_EQ(c.iconBaseUrl, "");
    EXPECT_EQ(c.iconDbPath, "./iconcache.db");
    EXPECT_EQ(c.iconDbUrl, "");
    EXPECT_TRUE(c.iconDirListing);
    EXPECT_EQ(c.resultCacheSeconds, 0);
    EXPECT_EQ(c.resultCacheMaxEntries, 10000);
    // 67108864 is 64 * 1024 * 1024 bytes.
    EXPECT_EQ(c.resultCacheMaxBytes, 67108864);
    EXPECT_TRUE(c.metricsEnabled);
    EXPECT_EQ(c.accessLog, AccessLogFormat::off);
}

// Each row sets one variable and checks one outcome, so a failure points at a single rule.
// Integers allow a leading plus sign but no blanks, hex prefix or digit separators; booleans
// accept only certain spellings, so "True" counts and "TRue" does not; mode names are
// case-sensitive.
TEST_F(ConfigTest, ValueRules) {
    struct Case {
        const char* var;
        const char* value;
        // A callable, because the rows look at fields of different types and some look at settings
        // derived from the Config.
        std::function<void(const Config&)> check;
    };
    // An integer can fall back in two ways: it does not parse, or it parses but is out of range.
    // "9223372036854775808" is one more than a signed 64-bit integer holds and so counts as
    // unparsable. For RESULT_CACHE_SECONDS the largest 64-bit value does parse and is capped at
    // 86400, while -3 becomes 0.
    const Case cases[] = {
        {"PROXY_MAX_ATTEMPTS", "0", [](const Config& c) { EXPECT_EQ(c.proxyMaxAttempts, 3); }},
        {"PROXY_MAX_ATTEMPTS", "-1", [](const Config& c) { EXPECT_EQ(c.proxyMaxAttempts, 3); }},
        {"PROXY_MAX_ATTEMPTS", "abc", [](const Config& c) { EXPECT_EQ(c.proxyMaxAttempts, 3); }},
        {"PROXY_MAX_ATTEMPTS", "2", [](const Config& c) { EXPECT_EQ(c.proxyMaxAttempts, 2); }},
        {"PROXY_MAX_ATTEMPTS", "+2", [](const Config& c) { EXPECT_EQ(c.proxyMaxAttempts, 2); }},
        {"PROXY_MAX_ATTEMPTS", "0x2", [](const Config& c) { EXPECT_EQ(c.proxyMaxAttempts, 3); }},
        {"PROXY_MAX_ATTEMPTS", "1_0", [](const Config& c) { EXPECT_EQ(c.proxyMaxAttempts, 3); }},
        {"PROXY_MAX_ATTEMPTS", "9223372036854775808", [](const Config& c) { EXPECT_EQ(c.proxyMaxAttempts, 3); }},
        {"REQUEST_TIMEOUT_SECONDS", "0", [](const Config& c) { EXPECT_EQ(c.requestTimeoutSeconds, 5); }},
        {"REQUEST_TIMEOUT_SECONDS", "-7", [](const Config& c) { EXPECT_EQ(c.requestTimeoutSeconds, 5); }},
        {"REQUEST_TIMEOUT_SECONDS", " 10", [](const Config& c) { EXPECT_EQ(c.requestTimeoutSeconds, 5); }},
        {"REQUEST_TIMEOUT_SECONDS", "10", [](const Config& c) { EXPECT_EQ(c.requestTimeoutSeconds, 10); }},
        {"PROXY_BLACKLIST_MINUTES", "0",
         [](const Config& c) {
             // The Config keeps the number as it was given; the default of 10 minutes is put in
             // only when proxySettings derives the duration. Code that reads the raw field must
             // therefore expect zero.
             EXPECT_EQ(c.proxyBlacklistMinutes, 0);
             EXPECT_EQ(proxySettings(c).blacklistFor, std::chrono::minutes(10));
         }},
        {"PROXY_BLACKLIST_MINUTES", "-5",
         [](const Config& c) {
             // Negative numbers take the same path as zero: -5 stays visible in the Config and
             // becomes 10 minutes in the derived settings.
             EXPECT_EQ(c.proxyBlacklistMinutes, -5);
             EXPECT_EQ(proxySettings(c).blacklistFor, std::chrono::minutes(10));
         }},
        {"PROXY_BLACKLIST_MINUTES", "1",
         [](const Config& c) { EXPECT_EQ(proxySettings(c).blacklistFor, std::chrono::minutes(1)); }},
        {"PROXY_BLACKLIST_MINUTES", "9223372036854775807",
         [](const Config& c) { EXPECT_GT(proxySettings(c).blacklistFor.count(), 0); }},
        {"LOG_ENABLED", "yes", [](const Config& c) { EXPECT_FALSE(c.logEnabled); }},
        {"LOG_ENABLED", "on", [](const Config& c) { EXPECT_FALSE(c.logEnabled); }},
        {"LOG_ENABLED", "T", [](const Config& c) { EXPECT_TRUE(c.logEnabled); }},
        {"LOG_ENABLED", "True", [](const Config& c) { EXPECT_TRUE(c.logEnabled); }},
        {"LOG_ENABLED", "TRue", [](const Config& c) { EXPECT_FALSE(c.logEnabled); }},
        {"LOG_ENABLED", " true", [](const Config& c) { EXPECT_FALSE(c.logEnabled); }},
        {"USE_PROXY", "1", [](const Config& c) { EXPECT_TRUE(c.useProxy); }},
        {"ICON_DIR_LISTING", "false", [](const Config& c) { EXPECT_FALSE(c.iconDirListing); }},
        {"ICON_DB_URL", "postgresql://u:p@db.example.test/icons",
         [](const Config& c) { EXPECT_EQ(iconStoreSettings(c).dbUrl, "postgresql://u:p@db.example.test/icons"); }},
        {"ICON_DIR_LISTING", "0", [](const Config& c) { EXPECT_FALSE(c.iconDirListing); }},
        {"ICON_DIR_LISTING", "no", [](const Config& c) { EXPECT_TRUE(c.iconDirListing); }},
        {"DNS_MODE", "TCP", [](const Config& c) { EXPECT_EQ(c.dnsMode, DnsTransport::udp); }},
        {"DNS_MODE", "tcp", [](const Config& c) { EXPECT_EQ(c.dnsMode, DnsTransport::tcp); }},
        {"DNS_MODE", "dot", [](const Config& c) { EXPECT_EQ(c.dnsMode, DnsTransport::udp); }},
        {"DNS_MODE", "", [](const Config& c) { EXPECT_EQ(c.dnsMode, DnsTransport::udp); }},
        {"ICON_BASE_URL", "", [](const Config& c) { EXPECT_EQ(c.iconBaseUrl, ""); }},
        {"ICON_FS_PATH", "", [](const Config& c) { EXPECT_EQ(c.iconFsPath, "./mcicc"); }},
        {"RESULT_CACHE_SECONDS", "-3", [](const Config& c) { EXPECT_EQ(c.resultCacheSeconds, 0); }},
        {"RESULT_CACHE_SECONDS", "ten", [](const Config& c) { EXPECT_EQ(c.resultCacheSeconds, 0); }},
        {"RESULT_CACHE_SECONDS", "30", [](const Config& c) { EXPECT_EQ(c.resultCacheSeconds, 30); }},
        {"RESULT_CACHE_SECONDS", "9223372036854775807", [](const Config& c) { EXPECT_EQ(c.resultCacheSeconds, 86400); }},
        {"RESULT_CACHE_MAX_ENTRIES", "0", [](const Config& c) { EXPECT_EQ(c.resultCacheMaxEntries, 10000); }},
        {"RESULT_CACHE_MAX_ENTRIES", "5", [](const Config& c) { EXPECT_EQ(c.resultCacheMaxEntries, 5); }},
        {"RESULT_CACHE_MAX_BYTES", "-1", [](const Config& c) { EXPECT_EQ(c.resultCacheMaxBytes, 67108864); }},
        {"RESULT_CACHE_MAX_BYTES", "4096", [](const Config& c) { EXPECT_EQ(c.resultCacheMaxBytes, 4096); }},
        {"METRICS", "false", [](const Config& c) { EXPECT_FALSE(c.metricsEnabled); }},
        {"METRICS", "off", [](const Config& c) { EXPECT_TRUE(c.metricsEnabled); }},
        {"ACCESS_LOG", "json", [](const Config& c) { EXPECT_EQ(c.accessLog, AccessLogFormat::json); }},
        {"ACCESS_LOG", "text", [](const Config& c) { EXPECT_EQ(c.accessLog, AccessLogFormat::text); }},
        {"ACCESS_LOG", "JSON", [](const Config& c) { EXPECT_EQ(c.accessLog, AccessLogFormat::off); }},
        {"ACCESS_LOG", "true", [](const Config& c) { EXPECT_EQ(c.accessLog, AccessLogFormat::off); }},
    };
    // All rows share one environment, so each one has to undo its own variable before the next
    // begins.
    for (const auto& c : cases) {
        // Without the trace a failure inside a lambda would show only the lambda's line, not the
        // variable and value that led to it.
        SCOPED_TRACE(std::string(c.var) + "=" + c.value);
        setenv(c.var, c.value, 1);
        c.check(loadConfig());
        // The checks are EXPECTs, which do not leave the function, so this line is reached even
        // when a row fails.
        unsetenv(c.var);
    }
}

// An unknown spelling such as "TCP" falls back to UDP silently, as the empty value does; the
// warning is kept for the names "dot" and "doh".
TEST_F(ConfigTest, DnsModeWarningOnlyForUnimplementedModes) {
    // The first entry names std::pair so that the type of the whole list can be deduced from it;
    // the bare braces after it could not supply that type.
    for (auto [mode, warns] : {std::pair{"dot", true}, {"doh", true}, {"TCP", false}, {"", false}}) {
        SCOPED_TRACE(mode);
        setenv("DNS_MODE", mode, 1);
        ::testing::internal::CaptureStderr();
        // The returned Config is dropped, since only what is printed during the call matters here.
        loadConfig();
        std::string err = ::testing::internal::GetCapturedStderr();
        if (warns) {
            // A search and not a comparison, because other text may stand before the warning on
            // its line.
            EXPECT_NE(err.find(std::string("WARNING: DNS_MODE=") + mode +
                               " is not implemented; using UDP with DNS_ADDR/DNS_PORT\n"),
                      std::string::npos)
                << err;
        } else {
            EXPECT_EQ(err, "");
        }
    }
}

// A value that is set but does not parse keeps the fallback and says so in
// one line naming the variable; a value that parses (even one clamped to its
// default, like 0) is silent.
TEST_F(ConfigTest, UnreadableValuesWarnOnceAndKeepTheFallback) {
    // Each row ties the printed warning to the value that was really used, so that the "using ..."
    // part of the message and the Config cannot drift apart.
    struct Case {
        const char* var;
        const char* value;
        const char* warning;  // empty: no warning
        std::function<void(const Config&)> check;
    };
    // The value appears in quotes in the message, which makes the leading blank in " 10" visible.
    // The last two rows are the silent ones: "0" is a readable integer even though 3 is used in
    // its place, and "True" is an accepted boolean.
    const Case cases[] = {
        {"PROXY_MAX_ATTEMPTS", "abc", "WARNING: PROXY_MAX_ATTEMPTS=\"abc\" is not an integer; using 3",
         [](const Config& c) { EXPECT_EQ(c.proxyMaxAttempts, 3); }},
        {"REQUEST_TIMEOUT_SECONDS", " 10", "WARNING: REQUEST_TIMEOUT_SECONDS=\" 10\" is not an integer; using 5",
         [](const Config& c) { EXPECT_EQ(c.requestTimeoutSeconds, 5); }},
        {"RESULT_CACHE_MAX_BYTES", "9223372036854775808",
         "WARNING: RESULT_CACHE_MAX_BYTES=\"9223372036854775808\" is not an integer; using 67108864",
         [](const Config& c) { EXPECT_EQ(c.resultCacheMaxBytes, 67108864); }},
        {"LOG_ENABLED", "yes", "WARNING: LOG_ENABLED=\"yes\" is not a boolean; using false",
         [](const Config& c) { EXPECT_FALSE(c.logEnabled); }},
        {"ICON_DIR_LISTING", "no", "WARNING: ICON_DIR_LISTING=\"no\" is not a boolean; using true",
         [](const Config& c) { EXPECT_TRUE(c.iconDirListing); }},
        {"PROXY_MAX_ATTEMPTS", "0", "", [](const Config& c) { EXPECT_EQ(c.proxyMaxAttempts, 3); }},
        {"USE_PROXY", "True", "", [](const Config& c) { EXPECT_TRUE(c.useProxy); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.var) + "=" + c.value);
        setenv(c.var, c.value, 1);
        ::testing::internal::CaptureStderr();
        // Only the load runs between the start and the end of the capture, so err holds nothing
        // but its output.
        Config cfg = loadConfig();
        const std::string err = ::testing::internal::GetCapturedStderr();
        // Unset before the checks and before the continue below, so that both ways through the
        // loop leave the environment clean.
        unsetenv(c.var);
        c.check(cfg);
        if (*c.warning == '\0') {
            EXPECT_EQ(err, "");
            continue;
        }
        // One stamped line.
        EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
        // Together with the newline count this fixes the whole output: the only newline is the
        // last character, and the warning ends the line after a blank that separates it from the
        // stamp.
        EXPECT_TRUE(err.ends_with(std::string(" ") + c.warning + "\n")) << err;
    }
}

// One unreadable line discards the whole file, including valid lines before it. The name is
// reported only when it could be read: an unclosed quote names STROVIK_TEST_A, while 9BAD is not a
// valid name and gives just the line number.
TEST_F(ConfigTest, MalformedDotenvWarnsWithLineAndVariableButNeverTheValue) {
    struct Case {
        const char* text;
        const char* warning;
    } cases[] = {
        {"HTTP_PORT=1234\nthis line is wrong\n", "WARNING: .env line 2 is not NAME=value; the file is ignored"},
        {"# c\nHTTP_PORT=1234\nSTROVIK_TEST_A=\"s3cret\n",
         "WARNING: .env line 3 (STROVIK_TEST_A) has an unreadable value; the file is ignored"},
        {"9BAD=s3cret\n", "WARNING: .env line 1 is not NAME=value; the file is ignored"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        writeDotenv(c.text);
        ::testing::internal::CaptureStderr();
        Config cfg = loadConfig();
        const std::string err = ::testing::internal::GetCapturedStderr();
        // In the first two rows the file sets port 1234 on a line that is valid by itself; the
        // default shows that it was not applied.
        EXPECT_EQ(cfg.httpPort, "8080");
        EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
        EXPECT_TRUE(err.ends_with(std::string(" ") + c.warning + "\n")) << err;
        // The marker is the value in the second and third rows, so finding it would mean that a
        // warning copies file contents to the log.
        EXPECT_EQ(err.find("s3cret"), std::string::npos) << err;
    }
}

TEST_F(ConfigTest, DotenvNeverReplacesTheEnvironment) {
    // Both names are in the file, but only HTTP_PORT is also set in the environment, so the two
    // results show the two cases side by side.
    writeDotenv("HTTP_PORT=9999\nDNS_PORT=5353\n");
    setenv("HTTP_PORT", "7000", 1);
    Config c = loadConfig();
    EXPECT_EQ(c.httpPort, "7000");
    EXPECT_EQ(c.dnsPort, "5353");

    // Present but empty still counts as present: the default applies.
    unsetenv("DNS_PORT");
    // The file still offers 9999. Getting 8080 shows that the empty variable blocked the file's
    // value and was then itself replaced by the default.
    setenv("HTTP_PORT", "", 1);
    EXPECT_EQ(loadConfig().httpPort, "8080");
}

TEST_F(ConfigTest, DotenvForms) {
    // Four forms in one file: an export prefix, single quotes that keep the # as text, double
    // quotes that turn a backslash and n into a newline, and a bare value that ends before its
    // trailing comment. The doubled backslash in this literal puts the two characters into the
    // file, not a newline.
    writeDotenv("# comment\n\nexport STROVIK_TEST_A='single # kept'\nSTROVIK_TEST_B=\"dq\\nx\" # trailing\n"
                "ICON_BASE_URL=http://x/icons # note\n");
    Config c = loadConfig();
    // Read with getenv and not from the Config, since loadConfig places names it has no field for
    // in the environment as well.
    EXPECT_STREQ(getenv("STROVIK_TEST_A"), "single # kept");
    EXPECT_STREQ(getenv("STROVIK_TEST_B"), "dq\nx");
    EXPECT_EQ(c.iconBaseUrl, "http://x/icons");
}

TEST_F(ConfigTest, DotenvWithASyntaxErrorAppliesNothing) {
    // Each text opens with a valid HTTP_PORT line, so a loader that applied lines while still
    // reading would give 1234 here.
    for (const char* bad : {"HTTP_PORT=1234\nthis line is wrong\n", "HTTP_PORT=1234\nSTROVIK_TEST_A=\"open\n",
                            "HTTP_PORT=1234\n9BAD=1\n"}) {
        SCOPED_TRACE(bad);
        writeDotenv(bad);
        EXPECT_EQ(loadConfig().httpPort, "8080");
        EXPECT_EQ(getenv("STROVIK_TEST_A"), nullptr);
    }
}

// The parser takes digits only, with no sign, blank or prefix. Leading zeros are allowed and do
// not mean octal: "080" is 80.
TEST(ListenPort, OnlyDecimalNumbersFrom1To65535) {
    struct Case {
        const char* text;
        // An out-of-range number must give nothing and not a wrapped one: 70000 cut down to 16
        // bits would be 4464, which looks like a usable port.
        std::optional<std::uint16_t> want;
    } cases[] = {
        {"8080", 8080},   {"1", 1},         {"65535", 65535}, {"080", 80},
        {"0", {}},        {"65536", {}},    {"70000", {}},    {"99999999999999999999", {}},
        {"-1", {}},       {"+80", {}},      {" 80", {}},      {"80 ", {}},
        {"http", {}},     {"0x50", {}},     {"8_080", {}},    {"", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // Comparing optionals covers both outcomes: they are equal when both are empty or when
        // both hold the same number.
        EXPECT_EQ(parseListenPort(c.text), c.want);
    }
}

}  // namespace
}  // namespace strovik
