// TARGET_DENY as start-up reads it: a list that cannot be read ends the
// process instead of leaving the service unprotected.
#include "service/config.hpp"

#include <boost/asio/ip/address.hpp>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include <unistd.h>

namespace strovik {
namespace {

// Runs in an empty working directory, so that no .env file takes part.
class TargetDenySetting : public ::testing::Test {
protected:
    void SetUp() override {
        unsetenv("TARGET_DENY");
        old_ = std::filesystem::current_path();
        // A death test's child runs this again in a process of its own and
        // exits before TearDown: it takes its parent's directory (handed
        // down in the environment) instead of leaving one of its own behind.
        if (const char* inherited = std::getenv("STROVIK_TEST_DENY_DIR")) {
            dir_ = inherited;
        } else {
            dir_ = std::filesystem::temp_directory_path() / ("strovik-deny-" + std::to_string(::getpid()));
            setenv("STROVIK_TEST_DENY_DIR", dir_.c_str(), 1);
        }
        std::filesystem::create_directories(dir_);
        std::filesystem::current_path(dir_);
    }
    void TearDown() override {
        std::filesystem::current_path(old_);
        std::filesystem::remove_all(dir_);
        unsetenv("TARGET_DENY");
        unsetenv("STROVIK_TEST_DENY_DIR");
    }
    std::filesystem::path old_, dir_;
};

TEST_F(TargetDenySetting, ReadableListsLoad) {
    const auto lo = boost::asio::ip::make_address("127.0.0.1");
    EXPECT_TRUE(loadConfig().targetDeny.empty());
    setenv("TARGET_DENY", "", 1);
    EXPECT_TRUE(loadConfig().targetDeny.empty());
    setenv("TARGET_DENY", "private", 1);
    EXPECT_TRUE(loadConfig().targetDeny.contains(lo));
    setenv("TARGET_DENY", "203.0.113.0/24, 2001:db8::/32", 1);
    Config c = loadConfig();
    EXPECT_FALSE(c.targetDeny.contains(lo));
    EXPECT_TRUE(c.targetDeny.contains(boost::asio::ip::make_address("2001:db8::5")));
}

TEST_F(TargetDenySetting, UnreadableListEndsStartUpWithAFatalLine) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    setenv("TARGET_DENY", "private,10.0.0.0/33", 1);
    EXPECT_EXIT(loadConfig(), ::testing::ExitedWithCode(1), "invalid TARGET_DENY: 10\\.0\\.0\\.0/33\n");
    setenv("TARGET_DENY", "localhost", 1);
    EXPECT_EXIT(loadConfig(), ::testing::ExitedWithCode(1), "invalid TARGET_DENY: localhost\n");
}

}  // namespace
}  // namespace strovik
