/*
 * Runs the single-instance guard through start and stop against real sockets, forked child
 * processes and files under a temporary home folder. A typical test prepares a guard for a port,
 * has it checked, which yields Free, Running or an error, and then cleans it up while watching
 * which files remain. The log and console text are part of what is tested: small helpers capture
 * standard error around the check and the clean-up. GoogleTest allows one such capture at a time,
 * so a test that captures by itself must end its capture before calling a helper.
 */
#include "app/instance_guard.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>  // NOLINT(modernize-deprecated-headers): POSIX kill() is declared here
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "platform/files.h"
#include "support/log_lines.h"
#include "support/process.h"
#include "util/log.h"

namespace veltrin::app {
namespace {

using testing::TempDir;

std::string read(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void write(const std::filesystem::path& path, const std::string& text) {
    // A failed ASSERT leaves only this helper, so the calling test carries on after the failure is
    // recorded.
    ASSERT_TRUE(platform::write_file(path, text));
}

// A listening socket on 127.0.0.1 at a port the system chose; closed with the object.
class Listener {
public:
    Listener() {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        // The zeroed address leaves sin_port at 0, which asks the system to pick a port; it has to
        // be read back with getsockname after the bind.
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        // A constructor cannot hand a failure to the test, so the program ends here. A failed
        // socket() is caught too, since bind refuses the descriptor -1.
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd_, 8) != 0) std::abort();
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
    }
    ~Listener() { close(); }
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;
    std::uint16_t port() const { return port_; }
    // May be called more than once: setting fd_ to -1 keeps the destructor from closing a
    // descriptor number that has since been given to something else. port() still answers after
    // this.
    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
};

// A port that nothing listens on right now.
std::uint16_t free_port() {
    // The return value is read before the listener is destroyed, and its destructor then closes
    // the socket.
    Listener listener;
    return listener.port();
}

// The id of a process that has ended.
std::uint32_t ended_process_id() {
    const pid_t child = ::fork();
    // _exit skips the exit handlers and the buffered output that the child copied from the test
    // program.
    if (child == 0) ::_exit(0);
    int status = 0;
    ::waitpid(child, &status, 0);
    // The id counts as ended only because waitpid has collected the child; until then it would
    // remain as a zombie and a signal test would still find it.
    return static_cast<std::uint32_t>(child);
}

// A live process (the child sleeps until it is killed).
class LiveProcess {
public:
    LiveProcess() {
        pid_ = ::fork();
        // Should pause() return, the child exits at once and never runs on into the test code.
        if (pid_ == 0) {
            ::pause();
            ::_exit(0);
        }
    }
    // SIGKILL cannot be caught or ignored, so the wait that follows ends, and it leaves no zombie
    // behind.
    ~LiveProcess() {
        ::kill(pid_, SIGKILL);
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }
    LiveProcess(const LiveProcess&) = delete;
    LiveProcess& operator=(const LiveProcess&) = delete;
    std::uint32_t pid() const { return static_cast<std::uint32_t>(pid_); }

private:
    pid_t pid_ = -1;
};

struct Checked {
    GuardResult<InstanceState> state;
    std::string err;
};

// The level is set to Info first because tests compare INFO lines. The state is taken before the
// capture is ended, so the text covers the whole check.
Checked check(InstanceGuard& guard) {
    log::configure(log::Level::Info, false);
    ::testing::internal::CaptureStderr();
    auto state = check_running(guard);
    return Checked{std::move(state), ::testing::internal::GetCapturedStderr()};
}

std::string clean(InstanceGuard& guard) {
    ::testing::internal::CaptureStderr();
    clean_up(guard);
    return ::testing::internal::GetCapturedStderr();
}

class Guard : public ::testing::Test {
protected:
    InstanceGuard prepare(std::uint16_t on_port) {
        auto guard = prepare_data_folder_at(home.path() / ".veltrin", on_port);
        // An ASSERT would not compile here, as it needs a function returning void.
        EXPECT_TRUE(guard) << guard.error();
        return std::move(*guard);
    }
    TempDir home;
    // GoogleTest builds a new fixture for each test, so both the folder and the port are fresh
    // every time.
    std::uint16_t port = free_port();
};

TEST(PidFile, TwoDecimalLinesWithinTheirRanges) {
    // The edges of the ranges are covered: PID 4294967295 passes and 4294967296 does not. A
    // missing second line makes the file unusable, while an empty second line is an invalid port.
    // With both lines bad, the PID is reported.
    struct Case {
        const char* text;
        const char* outcome;  // "pid:port", an error text, or "unusable"
    } cases[] = {
        {"1234\n11000\n", "1234:11000"},
        {"+1234\r\n+80\r\n", "1234:80"},
        {"1234\n11000", "1234:11000"},
        {"1234\n11000\nmore\n", "1234:11000"},
        {"4294967295\n65535\n", "4294967295:65535"},
        {"1234\n", "unusable"},
        {"", "unusable"},
        {"abc\n11000\n", "无效的 PID"},
        {"\n11000\n", "无效的 PID"},
        {"-1\n11000\n", "无效的 PID"},
        {" 1\n11000\n", "无效的 PID"},
        {"4294967296\n11000\n", "无效的 PID"},
        {"1234\n99999\n", "无效的端口"},
        {"1234\n\n", "无效的端口"},
        {"abc\nxyz\n", "无效的 PID"},
    };
    for (const auto& c : cases) {
        // The result has two layers: an empty outer one means the file is unusable, and a filled
        // one holds either the parsed record or an error text.
        const auto parsed = detail::parse_pid_file(c.text);
        std::string got;
        if (!parsed) {
            got = "unusable";
        } else if (!*parsed) {
            got = parsed->error();
        } else {
            got = std::to_string((**parsed).pid) + ":" + std::to_string((**parsed).port);
        }
        EXPECT_EQ(got, c.outcome) << c.text;
    }
}

TEST_F(Guard, FirstStartCreatesTheFolderLocksAndRecordsItself) {
    InstanceGuard guard = prepare(port);
    EXPECT_TRUE(std::filesystem::is_directory(home.path() / ".veltrin"));
    EXPECT_EQ(guard.lock_file, home.path() / ".veltrin" / ("server-" + std::to_string(port) + ".lock"));
    auto checked = check(guard);
    ASSERT_TRUE(checked.state) << checked.state.error();
    EXPECT_EQ(*checked.state, InstanceState::Free);
    // The check itself takes the lock and leaves it in the guard, so it is held from here until
    // the clean-up.
    ASSERT_TRUE(guard.lock && guard.lock->locked());
    EXPECT_TRUE(std::filesystem::exists(guard.lock_file));

    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(write_pid_file(guard));
    const std::string pid = std::to_string(::getpid());
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "守护进程已启动 (PID: " + pid + ", 端口: " + std::to_string(port) + ")\n");
    EXPECT_EQ(read(guard.pid_file), pid + "\n" + std::to_string(port) + "\n");

    EXPECT_EQ(clean(guard), "守护进程已停止\n");
    EXPECT_FALSE(std::filesystem::exists(guard.pid_file));
    EXPECT_FALSE(std::filesystem::exists(guard.lock_file));
}

TEST_F(Guard, ASecondGuardOnTheSamePortSeesTheLockAndRemovesNothing) {
    InstanceGuard first = prepare(port);
    // The lock stays in `first` after the temporary result is gone, which is what the second guard
    // runs into.
    ASSERT_EQ(check(first).state, InstanceState::Free);
    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(write_pid_file(first));
    ::testing::internal::GetCapturedStderr();

    InstanceGuard second = prepare(port);
    auto checked = check(second);
    EXPECT_EQ(checked.state, InstanceState::Running);
    const auto log = testing::parse_log(checked.err);
    EXPECT_EQ(testing::messages_at(log, "INFO"),
              std::vector<std::string>{"检测到其他实例正在运行(端口 " + std::to_string(port) + ")"});
    // The PID file and the lock file are the first server's: its clean-up needs them, not ours.
    // (Both guards live in one process here, so the PID file names "us"; the lock decides.)
    second.pid_file = home.path() / "elsewhere.pid";
    EXPECT_EQ(clean(second), "");
    EXPECT_TRUE(std::filesystem::exists(first.lock_file));
    EXPECT_TRUE(std::filesystem::exists(first.pid_file));
    clean(first);
}

TEST_F(Guard, UnusableOrStalePidFilesAreRemovedAndTheStartGoesOn) {
    const std::string stale = std::to_string(ended_process_id()) + "\n" + std::to_string(port) + "\n";
    // The last text has two lines but is not valid UTF-8. It is removed like the others, unlike
    // the readable "abc", which is an error.
    for (const std::string& text :
         {stale, std::string("1234\n"), std::string(""), std::string("\xff\xfe\n1\n")}) {
        InstanceGuard guard = prepare(port);
        write(guard.pid_file, text);
        auto checked = check(guard);
        EXPECT_EQ(checked.state, InstanceState::Free) << text;
        EXPECT_FALSE(std::filesystem::exists(guard.pid_file)) << text;
        // Every round uses the same port, so the lock must be given up before the next guard is
        // checked.
        clean(guard);
    }
}

// The recorded process is alive, since it is this one. Ids are reused, so a new server can find
// its own id in a file left by an earlier one.
TEST_F(Guard, OurOwnIdInAnOldPidFileIsNotAnotherInstance) {
    InstanceGuard guard = prepare(port);
    write(guard.pid_file, std::to_string(::getpid()) + "\n" + std::to_string(port) + "\n");
    EXPECT_EQ(check(guard).state, InstanceState::Free);
    clean(guard);
}

TEST_F(Guard, InvalidPidFilesFailTheStartAndAreStillClearedAtCleanUp) {
    for (const auto& [text, error] : {std::pair<std::string, std::string>{"abc\n11000\n", "无效的 PID"},
                                      {"1234\n99999\n", "无效的端口"}}) {
        InstanceGuard guard = prepare(port);
        write(guard.pid_file, text);
        auto checked = check(guard);
        ASSERT_FALSE(checked.state);
        EXPECT_EQ(checked.state.error(), error);
        // Clean-up works after a failed check as well, and removes both the record and the lock
        // file.
        EXPECT_EQ(clean(guard), "守护进程已停止\n");
        EXPECT_FALSE(std::filesystem::exists(guard.pid_file));
        EXPECT_FALSE(std::filesystem::exists(guard.lock_file));
    }
}

// A server that was killed leaves its PID file; its id can later belong to any process. Only a server
// holding the port's lock is running there, so the free lock makes the record stale.
TEST_F(Guard, ALiveProcessOnThisPortWithoutTheLockIsAStaleRecord) {
    // Forked before the guard exists, so the child cannot inherit anything the guard opens.
    LiveProcess other;
    InstanceGuard guard = prepare(port);
    write(guard.pid_file, std::to_string(other.pid()) + "\n" + std::to_string(port) + "\n");
    auto checked = check(guard);
    EXPECT_EQ(checked.state, InstanceState::Free);
    EXPECT_TRUE(guard.lock);
    EXPECT_FALSE(std::filesystem::exists(guard.pid_file));
    const auto log = testing::parse_log(checked.err);
    EXPECT_EQ(testing::messages_at(log, "INFO"),
              std::vector<std::string>{"PID 文件中的进程 " + std::to_string(other.pid()) + " 未持有端口 " +
                                       std::to_string(port) + " 的实例锁，视为过期记录并删除"});
    EXPECT_TRUE(log.other.empty()) << checked.err;
    clean(guard);
    EXPECT_FALSE(std::filesystem::exists(guard.lock_file));
}

TEST_F(Guard, ALiveProcessOnAnotherPortDoesNotBlockAndKeepsItsRecord) {
    LiveProcess other;
    InstanceGuard guard = prepare(port);
    // Flipping the lowest bit gives a different port that is still in range: 40000 becomes 40001,
    // and 65535 becomes 65534.
    const std::string record = std::to_string(other.pid()) + "\n" + std::to_string(port ^ 1) + "\n";
    write(guard.pid_file, record);
    EXPECT_EQ(check(guard).state, InstanceState::Free);
    EXPECT_EQ(read(guard.pid_file), record);
    // Not ours: clean-up leaves it for the server it names.
    EXPECT_EQ(clean(guard), "");
    EXPECT_EQ(read(guard.pid_file), record);
    EXPECT_FALSE(std::filesystem::exists(guard.lock_file));
}

TEST_F(Guard, APortHeldByAnotherProgramIsAnError) {
    Listener other;
    InstanceGuard guard = prepare(other.port());
    auto checked = check(guard);
    ASSERT_FALSE(checked.state);
    EXPECT_EQ(checked.state.error(), "端口 " + std::to_string(other.port()) + " 已被其他程序占用");
    clean(guard);
    EXPECT_FALSE(std::filesystem::exists(guard.lock_file));
    // Once the program is gone the port is free again.
    other.close();
    // The closed listener still knows its port number, so this guard is for the same port as
    // before.
    InstanceGuard again = prepare(other.port());
    EXPECT_EQ(check(again).state, InstanceState::Free);
    clean(again);
}

TEST_F(Guard, AFolderThatCannotBeCreatedIsReported) {
    // A plain file used as a parent folder makes the system answer ENOTDIR, which is error 20.
    write(home.path() / "file", "x");
    auto guard = prepare_data_folder_at(home.path() / "file" / ".veltrin", port);
    ASSERT_FALSE(guard);
    EXPECT_EQ(guard.error(), "Not a directory (os error 20)");
}

}  // namespace
}  // namespace veltrin::app
