// The profile folder: HOME first, then the password database.

#include "platform/profile_folder.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <stdlib.h>  // NOLINT(modernize-deprecated-headers): POSIX setenv() is declared here
#include <unistd.h>

#include <optional>
#include <string>

namespace veltrin::testing {
namespace {

// Restores HOME after each test.
class ProfileFolder : public ::testing::Test {
protected:
    // The value is copied because a later setenv() may invalidate the pointer. An unset HOME
    // leaves saved_ empty, which differs from a HOME set to "".
    void SetUp() override {
        if (const char* home = std::getenv("HOME")) saved_ = home;
    }
    void TearDown() override {
        if (saved_) {
            ::setenv("HOME", saved_->c_str(), 1);
        } else {
            ::unsetenv("HOME");
        }
    }

    // Works out the expected fallback apart from the code under test. No entry or an empty folder
    // gives no value, and profile_folder() must then give none as well.
    static std::optional<std::string> password_database_home() {
        const passwd* entry = ::getpwuid(::getuid());
        if (entry == nullptr || entry->pw_dir == nullptr || *entry->pw_dir == '\0') return std::nullopt;
        return std::string(entry->pw_dir);
    }

private:
    std::optional<std::string> saved_;
};

// Spaces and non-ASCII bytes pass unchanged, and the folder need not exist.
TEST_F(ProfileFolder, HomeIsUsedAsIs) {
    ::setenv("HOME", "/some/where else/用户", 1);
    EXPECT_EQ(platform::profile_folder(), std::filesystem::path("/some/where else/用户"));
}

TEST_F(ProfileFolder, UnsetOrEmptyHomeFallsBackToThePasswordDatabase) {
    const auto expected = password_database_home();
    ::unsetenv("HOME");
    EXPECT_EQ(platform::profile_folder(), expected);
    ::setenv("HOME", "", 1);
    EXPECT_EQ(platform::profile_folder(), expected);
}

}  // namespace
}  // namespace veltrin::testing
