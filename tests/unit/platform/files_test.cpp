// File-system steps of the configuration file: private folders, atomic replacement, error texts.

#include "platform/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "support/process.h"

namespace veltrin::testing {
namespace {

namespace fs = std::filesystem;

// The mask drops the file type and keeps the permission, set-id and sticky bits: 0100600 becomes
// 0600. If stat() fails, the check is recorded and the zeroed struct gives 0.
unsigned mode_of(const fs::path& path) {
    struct stat info {};
    EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
}

// A file that cannot be opened reads as an empty string, so comparing with "" does not prove that
// the file exists.
std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Sets a umask for the scope of a test and restores the previous one.
class Umask {
public:
    // umask() sets the new mask and returns the old one in the same call. The mask belongs to the
    // whole process, so it also affects files the test itself creates in this scope.
    explicit Umask(mode_t mask) : previous_(::umask(mask)) {}
    ~Umask() { ::umask(previous_); }
    // A copy would restore the mask a second time, perhaps after a later change.
    Umask(const Umask&) = delete;
    Umask& operator=(const Umask&) = delete;

private:
    mode_t previous_;
};

TEST(OsError, ReadsLikeTheSystemMessageWithItsCode) {
    EXPECT_EQ(platform::OsError{ENOENT}.text(), "No such file or directory (os error 2)");
    EXPECT_EQ(platform::OsError{EACCES}.text(), "Permission denied (os error 13)");
}

TEST(CreatePrivateDirectories, NewFoldersAreOwnerOnlyExistingOnesUntouched) {
    TempDir dir;
    // With a umask of 0 the system takes no bits away, so 0700 can only come from the mode the
    // function asks for.
    Umask open_umask(0);
    fs::create_directory(dir.path() / "existing");
    fs::permissions(dir.path() / "existing", fs::perms(0755));
    // Two missing levels, to show that the parent created on the way is as private as the last
    // folder.
    const fs::path nested = dir.path() / "existing" / "a" / "b";
    ASSERT_TRUE(platform::create_private_directories(nested).has_value());
    EXPECT_EQ(mode_of(dir.path() / "existing"), 0755u);
    EXPECT_EQ(mode_of(dir.path() / "existing" / "a"), 0700u);
    EXPECT_EQ(mode_of(nested), 0700u);
    // Calling again on an existing tree succeeds.
    EXPECT_TRUE(platform::create_private_directories(nested).has_value());
}

// The error depends on where the file stands: as the last part of the path it gives EEXIST, as a
// parent of it ENOTDIR.
TEST(CreatePrivateDirectories, AFileInTheWayIsAnError) {
    TempDir dir;
    std::ofstream(dir.path() / "file") << "x";
    auto created = platform::create_private_directories(dir.path() / "file");
    ASSERT_FALSE(created.has_value());
    EXPECT_EQ(created.error().code, EEXIST);
    created = platform::create_private_directories(dir.path() / "file" / "below");
    ASSERT_FALSE(created.has_value());
    EXPECT_EQ(created.error().code, ENOTDIR);
}

TEST(ReplaceFileAtomically, WritesOwnerOnlyWhateverTheUmaskAndLeavesNoTemporaryFile) {
    TempDir dir;
    Umask open_umask(0);
    const fs::path target = dir.path() / "config.json";
    ASSERT_TRUE(platform::replace_file_atomically(target, "first").has_value());
    EXPECT_EQ(read_text(target), "first");
    EXPECT_EQ(mode_of(target), 0600u);

    // Opens up the existing target first: the replacement must be 0600 again and not inherit the
    // old file's mode.
    fs::permissions(target, fs::perms(0666));
    // 3 << 20 is 3145728 bytes, enough to show that a large content arrives whole.
    const std::string big(3 << 20, 'z');
    ASSERT_TRUE(platform::replace_file_atomically(target, big).has_value());
    EXPECT_EQ(read_text(target), big);
    EXPECT_EQ(mode_of(target), 0600u);
    ASSERT_TRUE(platform::replace_file_atomically(target, "").has_value());
    EXPECT_EQ(read_text(target), "");
    // Counts the folder's entries. One means that the target is there and no temporary file is
    // left from the three saves.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

TEST(ReplaceFileAtomically, FailureLeavesTheTargetAndNoTemporaryFile) {
    TempDir dir;
    // A folder cannot be replaced by a file: the rename fails after the temporary file was written.
    const fs::path target = dir.path() / "taken";
    // The inner folder lets the test see that the target kept its contents.
    fs::create_directories(target / "inside");
    auto replaced = platform::replace_file_atomically(target, "data");
    ASSERT_FALSE(replaced.has_value());
    EXPECT_EQ(replaced.error().code, EISDIR);
    EXPECT_TRUE(fs::is_directory(target / "inside"));
    // The one entry is "taken" itself, so the temporary file was removed after the failed rename.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);

    // A missing parent folder is reported and not created.
    auto missing_folder = platform::replace_file_atomically(dir.path() / "no" / "file", "data");
    ASSERT_FALSE(missing_folder.has_value());
    EXPECT_EQ(missing_folder.error().text(), "No such file or directory (os error 2)");
}

// The accepted form is a dot, the target's name, the process id in plain digits, 16 lower-case hex
// digits and ".tmp", joined by dots. 4294967295 is the largest value of 32 bits and still fits;
// one more does not. An id of 0 is a valid result, distinct from no result.
TEST(TemporaryFileWriter, OnlyTheExactNameOfATemporaryFileOfThatTargetHasAWriter) {
    const std::string hex = "0123456789abcdef";
    const struct {
        std::string name;
        std::optional<std::uint32_t> writer;
    } cases[] = {
        {".config.json.4242." + hex + ".tmp", 4242},
        {".config.json.0." + hex + ".tmp", 0},
        {".config.json.4294967295." + hex + ".tmp", 4294967295U},
        {".config.json.4294967296." + hex + ".tmp", std::nullopt},  // no process id is that large
        {".config.json.." + hex + ".tmp", std::nullopt},
        {".config.json.-1." + hex + ".tmp", std::nullopt},
        {".config.json.+1." + hex + ".tmp", std::nullopt},
        {".config.json.12x." + hex + ".tmp", std::nullopt},
        {".config.json.42.0123456789abcde.tmp", std::nullopt},    // 15 digits
        {".config.json.42.0123456789abcdef0.tmp", std::nullopt},  // 17 digits
        {".config.json.42.0123456789ABCDEF.tmp", std::nullopt},   // written in lower case
        {".config.json.42." + hex + ".tmp.bak", std::nullopt},
        {".config.json.42." + hex, std::nullopt},
        {"config.json.42." + hex + ".tmp", std::nullopt},
        {".other.json.42." + hex + ".tmp", std::nullopt},  // another target's
        {".config.json.old.42." + hex + ".tmp", std::nullopt},
        {"config.json", std::nullopt},
        {".tmp", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(platform::detail::temporary_file_writer(c.name, "config.json"), c.writer) << c.name;
    }
    // This is just what the form gives for an empty target name: a dot, nothing, a dot, then the
    // id. It must still be refused.
    EXPECT_EQ(platform::detail::temporary_file_writer("..42." + hex + ".tmp", ""), std::nullopt);
}

// A save killed between writing its temporary file and renaming it leaves the file behind for good.
TEST(RemoveStaleTemporaryFiles, RemovesThoseOfEndedWritersAndKeepsEverythingElse) {
    TempDir dir;
    const fs::path target = dir.path() / "config.json";
    ASSERT_TRUE(platform::replace_file_atomically(target, "{}").has_value());
    // Forking gives an id that really belonged to a process which has ended. The child leaves
    // through _exit() so that it runs none of the exit handlers and flushes none of the buffers
    // copied from the test. It must be waited for, since an ended child keeps its id until then.
    const pid_t ended = ::fork();
    if (ended == 0) ::_exit(0);
    int status = 0;
    ::waitpid(ended, &status, 0);
    const std::string hex = "00000000deadbeef";
    const std::string dead = ".config.json." + std::to_string(ended) + "." + hex + ".tmp";
    // Our own id: nothing of ours is saving yet, so this is an earlier process's that had the same id.
    const std::string own = ".config.json." + std::to_string(::getpid()) + "." + hex + ".tmp";
    // The parent process is still running, so its file may be a save in progress and has to stay.
    const std::string live = ".config.json." + std::to_string(::getppid()) + "." + hex + ".tmp";
    // Has an ended writer too, so only the different target name protects it.
    const std::string other_target = ".other.json." + std::to_string(ended) + "." + hex + ".tmp";
    const std::string unrelated = "notes." + std::to_string(ended) + ".tmp";
    for (const auto& name : {dead, own, live, other_target, unrelated})
        std::ofstream(dir.path() / name) << "x";

    // The result holds bare file names. Their order follows the folder listing, which is
    // unspecified, so both sides are sorted before comparing.
    auto removed = platform::remove_stale_temporary_files(target);
    std::sort(removed.begin(), removed.end());
    std::vector<std::string> expected{dead, own};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(removed, expected);
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(dir.path())) left.push_back(entry.path().filename());
    std::sort(left.begin(), left.end());
    std::vector<std::string> kept{"config.json", live, other_target, unrelated};
    std::sort(kept.begin(), kept.end());
    EXPECT_EQ(left, kept);
    EXPECT_EQ(read_text(target), "{}");

    // A folder that does not exist gives an empty list, not an error.
    EXPECT_TRUE(platform::remove_stale_temporary_files(dir.path() / "missing" / "config.json").empty());
}

TEST(ReadFile, ReturnsTheBytesOrTheError) {
    TempDir dir;
    // The length is given because the string would otherwise end at the zero byte, after "a".
    const std::string bytes("a\0b\xff", 4);
    std::ofstream(dir.path() / "f", std::ios::binary) << bytes;
    // The limit is inclusive: four bytes pass with a limit of 4 and fail with 3.
    EXPECT_EQ(platform::read_file(dir.path() / "f", 4), bytes);
    EXPECT_EQ(platform::read_file(dir.path() / "f", 3).error().text(), "File too large (os error 27)");
    EXPECT_EQ(platform::read_file(dir.path() / "missing", 4).error().code, ENOENT);
    EXPECT_EQ(platform::read_file(dir.path(), 4).error().code, EISDIR);
    EXPECT_TRUE(platform::path_exists(dir.path() / "f"));
    EXPECT_FALSE(platform::path_exists(dir.path() / "missing"));
}

// Neither waits nor reads on: a FIFO without a writer would block the open for ever, /dev/zero never ends.
TEST(ReadFile, OnlyRegularFilesAreRead) {
    TempDir dir;
    const auto fifo = dir.path() / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const auto zero = dir.path() / "zero";
    // The link leads to a device, so the check must apply to what the path resolves to, not to the
    // link.
    std::filesystem::create_symlink("/dev/zero", zero);
    const auto link = dir.path() / "link";
    std::ofstream(dir.path() / "f", std::ios::binary) << "{}";
    std::filesystem::create_symlink(dir.path() / "f", link);
    for (const auto& path : {fifo, zero, std::filesystem::path("/dev/null")}) {
        // The expected text shows that the kind of file is what refuses it, not the 1 MiB limit.
        // /dev/null would otherwise pass as an empty file.
        auto read = platform::read_file(path, 1 << 20);
        ASSERT_FALSE(read.has_value()) << path;
        EXPECT_EQ(read.error().text(), "not a regular file") << path;
    }
    // A link to a regular file is read like the file; 2 is the exact size of "{}".
    EXPECT_EQ(platform::read_file(link, 2), "{}");
}

}  // namespace
}  // namespace veltrin::testing
