// The shared-configuration watch's view of the file: what counts as another version, including a save
// that leaves the stat identity exactly as it was.

#include "http/config_watch.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "support/process.h"

namespace veltrin::http {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Rewrites the file in place (same inode) and gives it back the modification time it had, as a file
// system with whole-second stamps does for a second save within the same second.
void rewrite_keeping_stamp(const fs::path& file, const std::string& text) {
    struct stat before {};
    ASSERT_EQ(::stat(file.c_str(), &before), 0);
    std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
    const struct timespec times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
}

TEST(FileChangeDetector, ASameSizeSaveThatKeepsTheStampIsSeen) {
    testing::TempDir dir;
    const fs::path file = dir.path() / "config.json";
    std::ofstream(file, std::ios::binary) << R"({"http_api_key": "old-key-1"})";
    FileChangeDetector detector(file);
    EXPECT_FALSE(detector.changed());

    const auto stamp = stamp_of(file);
    rewrite_keeping_stamp(file, R"({"http_api_key": "new-key-2"})");
    // The stat cannot tell: only the bytes do.
    ASSERT_EQ(stamp_of(file), stamp);
    EXPECT_TRUE(detector.changed());
    EXPECT_FALSE(detector.changed());

    // Saved back to the first bytes, still under the same stamp.
    rewrite_keeping_stamp(file, R"({"http_api_key": "old-key-1"})");
    EXPECT_TRUE(detector.changed());
    EXPECT_FALSE(detector.changed());
}

TEST(FileChangeDetector, ANewStampAppearingAndVanishingAreChanges) {
    testing::TempDir dir;
    const fs::path file = dir.path() / "config.json";
    FileChangeDetector detector(file);
    EXPECT_FALSE(detector.changed());  // still absent
    std::ofstream(file, std::ios::binary) << "{}";
    EXPECT_TRUE(detector.changed());
    EXPECT_FALSE(detector.changed());
    std::ofstream(file, std::ios::binary | std::ios::app) << " ";
    EXPECT_TRUE(detector.changed());
    fs::remove(file);
    EXPECT_TRUE(detector.changed());
    EXPECT_FALSE(detector.changed());
}

TEST(FileChangeDetector, OnlyARecentStampSendsTheWatchToTheBytes) {
    const auto looked = std::chrono::system_clock::time_point(std::chrono::seconds(1'800'000'000));
    const auto ns = [](std::chrono::system_clock::time_point t) {
        return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
    };
    const struct {
        std::chrono::system_clock::duration modified_before_look;
        bool bytes_compared;
    } cases[] = {
        {0s, true},  {1s, true},  {detail::STAMP_UNCERTAINTY, true}, {-30s, true},  // a server clock ahead
        {6s, false}, {1h, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::chrono::duration_cast<std::chrono::seconds>(c.modified_before_look).count());
        EXPECT_EQ(detail::stamp_may_hide_a_change(ns(looked - c.modified_before_look), looked),
                  c.bytes_compared);
    }
}

}  // namespace
}  // namespace veltrin::http
