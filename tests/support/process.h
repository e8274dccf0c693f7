#pragma once

// Runs the real binary as a child process with a chosen environment, standard input and deadline.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace veltrin::testing {

struct ProcessResult {
    int exit_code = -1;  // -1 when the child was killed by a signal or timed out
    std::string out;
    std::string err;
    bool timed_out = false;
};

// `env` replaces the whole environment. On timeout the child is killed (SIGKILL) and timed_out is set.
ProcessResult run_process(const std::string& exe, const std::vector<std::string>& args,
                          const std::map<std::string, std::string>& env, std::string_view stdin_data = {},
                          std::chrono::milliseconds timeout = std::chrono::seconds(10));

// Raises the soft limit of open files to the hard limit: a fan-out opens a thousand connections at once.
void raise_open_file_limit();

// The veltrin-server binary under test.
std::string server_path();

// The tests and the binary are built with the same sanitizers.
#if defined(__SANITIZE_THREAD__)
#define VELTRIN_TESTS_UNDER_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define VELTRIN_TESTS_UNDER_TSAN 1
#endif
#endif
#ifdef VELTRIN_TESTS_UNDER_TSAN
inline constexpr bool built_with_thread_sanitizer = true;
#else
inline constexpr bool built_with_thread_sanitizer = false;
#endif

class TempDir;
using Env = std::map<std::string, std::string>;

// A minimal environment for the binary: HOME in `home` (so no real configuration file is read),
// NO_COLOR set, a PATH.
Env base_env(const TempDir& home);
// base_env plus a complete, valid AI_* configuration pointing at `api_url` (nothing listens on
// port 9), with an HTTP API key of its own so no default-key warning is logged.
Env configured_env(const TempDir& home, const std::string& api_url = "http://127.0.0.1:9");

// A fresh folder below the system temp folder, removed with its contents on destruction.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::string str() const { return path_.string(); }

private:
    std::filesystem::path path_;
};

// A running child with pipes on its three standard streams, for conversations line by line.
class Child {
public:
    // BrokenPipe: standard error is a pipe whose reading end is already closed.
    enum class StderrMode { Pipe, BrokenPipe };
    Child(const std::string& exe, const std::vector<std::string>& args,
          const std::map<std::string, std::string>& env, StderrMode stderr_mode = StderrMode::Pipe);
    ~Child();  // kills the child if it still runs
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    pid_t pid() const { return pid_; }
    // False when the child closed its standard input.
    bool write_stdin(std::string_view data);
    void close_stdin();
    // The next line of standard output without its line feed; nullopt at end of output or deadline.
    std::optional<std::string> read_stdout_line(
        std::chrono::milliseconds deadline = std::chrono::seconds(10));
    // Waits until standard error holds `needle` (or the deadline passes); true when found.
    bool wait_for_stderr(std::string_view needle,
                         std::chrono::milliseconds deadline = std::chrono::seconds(10));
    // Everything read from standard error so far (reads what is pending first).
    std::string stderr_text();
    // The exit status, or nullopt when the deadline passed (the child is then left running).
    std::optional<int> wait(std::chrono::milliseconds deadline = std::chrono::seconds(10));
    // Sends a signal to the child.
    void signal(int sig);

private:
    void pump(int timeout_ms);

    pid_t pid_ = -1;
    int in_ = -1;
    int out_ = -1;
    int err_ = -1;
    std::string out_buf_;
    std::string err_buf_;
    bool out_eof_ = false;
    bool err_eof_ = false;
    std::optional<int> status_;
};

}  // namespace veltrin::testing
