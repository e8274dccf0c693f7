/*
 * Starts a binary with pipes on its standard streams and talks to it under deadlines. The Child
 * constructor makes the pipes, forks through spawn and keeps the parent's ends; afterwards pump is
 * the one place that reads output, and the waiting methods call it in short slices so that the
 * buffers fill while they look for a line, a text or the exit. Once status_ is set the process has
 * been reaped and its pid is not used again. run_process builds a whole run on this: feed input
 * from a thread, wait, kill if late, join, then collect.
 */
#include "support/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>  // NOLINT(modernize-deprecated-headers): POSIX kill() is declared here
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <thread>

namespace veltrin::testing {
namespace {

using namespace std::chrono_literals;

using Clock = std::chrono::steady_clock;

struct Pipes {
    int in[2];
    int out[2];
    int err[2];
};

pid_t spawn(const std::string& exe, const std::vector<std::string>& args,
            const std::map<std::string, std::string>& env, Pipes& p, int stdin_fd) {
    std::vector<std::string> argv_store{exe};
    argv_store.insert(argv_store.end(), args.begin(), args.end());
    std::vector<std::string> env_store;
    for (const auto& [k, v] : env) env_store.push_back(k + "=" + v);
    // A sanitizer build's settings (suppressions, where reports go) hold for the binary under test too.
    for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS"}) {
        const char* value = std::getenv(name);
        if (value != nullptr && !env.contains(name)) env_store.push_back(std::string(name) + "=" + value);
    }
    // These pointers lead into the strings of the two stores, so the stores must be complete
    // first: a later push_back could move the strings. All of it is done before fork, since
    // allocating in the child of a threaded process may deadlock.
    std::vector<char*> argv;
    for (auto& s : argv_store) argv.push_back(s.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& s : env_store) envp.push_back(s.data());
    envp.push_back(nullptr);

    const pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        // An ignored SIGPIPE would be inherited through exec; the child starts as from a shell.
        ::signal(SIGPIPE, SIG_DFL);
        // The copies made by dup2 lack the close-on-exec flag the pipes were made with, so 0, 1
        // and 2 survive execve.
        dup2(stdin_fd >= 0 ? stdin_fd : p.in[0], 0);
        dup2(p.out[1], 1);
        dup2(p.err[1], 2);
        for (int fd : {p.in[0], p.in[1], p.out[0], p.out[1], p.err[0], p.err[1]}) {
            // Also passes over the -1 that BrokenPipe leaves in p.err[0].
            if (fd > 2) close(fd);
        }
        if (stdin_fd > 2) close(stdin_fd);
        execve(exe.c_str(), argv.data(), envp.data());
        // Reached only when execve fails; _exit leaves the parent's copied stdio buffers and exit
        // handlers alone, and the caller sees exit code 127.
        _exit(127);
    }
    return pid;
}

int decode_status(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }

void make_pipes(Pipes& p) {
    // Close-on-exec keeps another child from holding on to these ends; a write end held there
    // would delay the end of file.
    if (pipe2(p.in, O_CLOEXEC) != 0 || pipe2(p.out, O_CLOEXEC) != 0 || pipe2(p.err, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe failed");
    }
}

}  // namespace

void raise_open_file_limit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
}

std::string server_path() {
    if (const char* p = std::getenv("VELTRIN_SERVER")) return p;
    return VELTRIN_SERVER_PATH;
}

ProcessResult run_process(const std::string& exe, const std::vector<std::string>& args,
                          const std::map<std::string, std::string>& env, std::string_view stdin_data,
                          std::chrono::milliseconds timeout) {
    Child child(exe, args, env);
    ProcessResult result;
    // A separate writer keeps a child that answers while it reads from filling its output pipe and
    // blocking both sides.
    std::thread writer([&child, stdin_data] {
        child.write_stdin(stdin_data);
        child.close_stdin();
    });
    if (auto status = child.wait(timeout)) {
        result.exit_code = *status;
    } else {
        // The kill also closes the child's end of standard input, so a writer stuck in write_stdin
        // gets an error and the join below can return. The wait reaps the child and sets status_,
        // while exit_code stays -1.
        child.signal(SIGKILL);
        child.wait(5s);
        result.timed_out = true;
    }
    writer.join();
    // Collect what is left in the pipes.
    while (auto line = child.read_stdout_line(std::chrono::milliseconds(0))) result.out += *line + "\n";
    result.err = child.stderr_text();
    return result;
}

Env base_env(const TempDir& home) {
    return {{"HOME", home.str()}, {"NO_COLOR", "1"}, {"PATH", "/usr/bin:/bin"}};
}

Env configured_env(const TempDir& home, const std::string& api_url) {
    Env env = base_env(home);
    env["AI_API_URL"] = api_url;
    env["AI_API_KEY"] = "sk-test";
    env["AI_SEARCH_MODEL_ID"] = "search-model";
    env["AI_HTTP_API_KEY"] = "a-key-of-our-own";
    return env;
}

TempDir::TempDir() {
    std::string templ = (std::filesystem::temp_directory_path() / "veltrin-test-XXXXXX").string();
    if (mkdtemp(templ.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = templ;
}

TempDir::~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

Child::Child(const std::string& exe, const std::vector<std::string>& args,
             const std::map<std::string, std::string>& env, StderrMode stderr_mode) {
    Pipes p{};
    make_pipes(p);
    if (stderr_mode == StderrMode::BrokenPipe) {
        // No reader from the start: every write of the child to standard error fails with EPIPE.
        close(p.err[0]);
        p.err[0] = -1;
        err_eof_ = true;
    }
    pid_ = spawn(exe, args, env, p, -1);
    // Without these closes the parent itself would hold the write ends, and reading out_ or err_
    // would never reach end of file.
    close(p.in[0]);
    close(p.out[1]);
    close(p.err[1]);
    in_ = p.in[1];
    out_ = p.out[0];
    err_ = p.err[0];
    // A child that exits early must not kill the test with SIGPIPE.
    ::signal(SIGPIPE, SIG_IGN);
}

Child::~Child() {
    // A reaped pid may already belong to another process, so it is signalled only while status_ is
    // empty.
    if (!status_ && pid_ > 0) {
        ::kill(pid_, SIGKILL);
        int st = 0;
        waitpid(pid_, &st, 0);
    }
    for (int fd : {in_, out_, err_}) {
        if (fd >= 0) close(fd);
    }
}

bool Child::write_stdin(std::string_view data) {
    if (in_ < 0) return false;
    while (!data.empty()) {
        const ssize_t n = ::write(in_, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

void Child::close_stdin() {
    if (in_ >= 0) close(in_);
    in_ = -1;
}

// Does one poll and at most one read per open stream. Both streams are drained whichever one the
// caller waits for, so the child does not stall on the other.
void Child::pump(int timeout_ms) {
    pollfd fds[2];
    nfds_t n = 0;
    if (!out_eof_) fds[n++] = {out_, POLLIN, 0};
    if (!err_eof_) fds[n++] = {err_, POLLIN, 0};
    if (n == 0) return;
    if (poll(fds, n, timeout_ms) <= 0) return;
    char buf[65536];
    for (nfds_t i = 0; i < n; ++i) {
        // A hang-up must be read too: the read returns 0 and sets the end flag, or poll would
        // report it at once on each later call.
        if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
        const ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
        const bool is_out = fds[i].fd == out_;
        if (got <= 0) {
            (is_out ? out_eof_ : err_eof_) = true;
        } else {
            (is_out ? out_buf_ : err_buf_).append(buf, static_cast<std::size_t>(got));
        }
    }
}

std::optional<std::string> Child::read_stdout_line(std::chrono::milliseconds deadline) {
    const auto until = Clock::now() + deadline;
    while (true) {
        const auto nl = out_buf_.find('\n');
        if (nl != std::string::npos) {
            std::string line = out_buf_.substr(0, nl);
            out_buf_.erase(0, nl + 1);
            return line;
        }
        if (out_eof_) {
            if (out_buf_.empty()) return std::nullopt;
            std::string rest = std::move(out_buf_);
            out_buf_.clear();
            return rest;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
        if (left < 0) return std::nullopt;
        pump(static_cast<int>(std::min<long>(left, 50)));
    }
}

bool Child::wait_for_stderr(std::string_view needle, std::chrono::milliseconds deadline) {
    const auto until = Clock::now() + deadline;
    while (err_buf_.find(needle) == std::string::npos) {
        if (err_eof_ || Clock::now() > until) return err_buf_.find(needle) != std::string::npos;
        pump(50);
    }
    return true;
}

std::string Child::stderr_text() {
    while (!err_eof_) {
        const auto before = err_buf_.size();
        // After the exit is known this waits up to 200 ms a pass until end of file; for a running
        // child it takes what is pending and stops at the first pass that adds nothing.
        pump(status_ ? 200 : 0);
        if (err_buf_.size() == before && !status_) break;
    }
    return err_buf_;
}

std::optional<int> Child::wait(std::chrono::milliseconds deadline) {
    if (status_) return status_;
    const auto until = Clock::now() + deadline;
    while (true) {
        int st = 0;
        const pid_t r = waitpid(pid_, &st, WNOHANG);
        if (r == pid_) {
            status_ = decode_status(st);
            return status_;
        }
        // Checked after waitpid, so even a zero deadline notices a child that has already ended.
        if (Clock::now() > until) return std::nullopt;
        // Keep draining the pipes so a chatty child never blocks on a full pipe while we wait.
        pump(10);
    }
}

void Child::signal(int sig) {
    if (!status_ && pid_ > 0) ::kill(pid_, sig);
}

}  // namespace veltrin::testing
