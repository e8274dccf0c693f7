#include "app/instance_guard.h"

#include <unistd.h>

#include <cstdio>
#include <string_view>
#include <vector>

#include "core/environment.h"
#include "platform/files.h"
#include "platform/port_probe.h"
#include "platform/process.h"
#include "platform/profile_folder.h"
#include "util/log.h"
#include "util/utf8.h"

namespace veltrin::app {
namespace {

// The guard's own messages are plain lines on stderr, not log records.
void stderr_line(const std::string& text) {
    const std::string line = text + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

// The lines of a text: a line feed ends a line, a carriage return before it is dropped, and a last
// line without a line feed still counts.
std::vector<std::string_view> lines_of(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        const auto end = text.find('\n');
        std::string_view line = text.substr(0, end);
        if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
        lines.push_back(line);
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return lines;
}

// The PID file's text, or nullopt when it cannot be read as UTF-8 text.
std::optional<std::string> read_text(const std::filesystem::path& path) {
    // A PID file holds two short lines; anything bigger (or not a regular file) is unusable.
    constexpr std::size_t MAX_PID_FILE_BYTES = 64 * 1024;
    auto bytes = platform::read_file(path, MAX_PID_FILE_BYTES);
    if (!bytes || !utf8::is_valid(*bytes)) return std::nullopt;
    return std::move(*bytes);
}

// A second open of a lock file that another server has just deleted would lock a file nobody else
// sees; retry on the file the path names now. Bounded: a path replaced this often is an attack or a bug.
constexpr int LOCK_ATTEMPTS = 8;

}  // namespace

namespace detail {

std::optional<GuardResult<PidRecord>> parse_pid_file(std::string_view text) {
    const auto lines = lines_of(text);
    if (lines.size() < 2) return std::nullopt;
    const auto pid = veltrin::detail::parse_unsigned<std::uint32_t>(lines[0]);
    if (!pid) return GuardResult<PidRecord>(tl::unexpected(std::string("无效的 PID")));
    const auto port = veltrin::detail::parse_unsigned<std::uint32_t>(lines[1]);
    if (!port || *port > 65535) return GuardResult<PidRecord>(tl::unexpected(std::string("无效的端口")));
    return GuardResult<PidRecord>(PidRecord{*pid, static_cast<std::uint16_t>(*port)});
}

}  // namespace detail

GuardResult<InstanceGuard> prepare_data_folder_at(const std::filesystem::path& folder, std::uint16_t port) {
    if (auto created = platform::create_private_directories(folder); !created) {
        return tl::unexpected(created.error().text());
    }
    // No save of this process has begun yet, so every leftover of a killed saver can go now.
    for (const std::string& name : platform::remove_stale_temporary_files(folder / "config.json")) {
        log::info("已删除残留的临时文件: {}", name);
    }
    InstanceGuard guard;
    guard.pid_file = folder / "server.pid";
    guard.lock_file = folder / ("server-" + std::to_string(port) + ".lock");
    guard.port = port;
    return guard;
}

GuardResult<InstanceGuard> prepare_data_folder(std::uint16_t port) {
    const auto profile = platform::profile_folder();
    if (!profile) return tl::unexpected(std::string("无法获取用户主目录"));
    return prepare_data_folder_at(*profile / ".veltrin", port);
}

GuardResult<InstanceState> check_running(InstanceGuard& guard) {
    std::optional<platform::FileLock> lock;
    for (int attempt = 0; attempt < LOCK_ATTEMPTS && !lock; ++attempt) {
        auto opened = platform::FileLock::open(guard.lock_file);
        if (!opened) return tl::unexpected(opened.error().text());
        auto taken = opened->try_lock();
        if (!taken) return tl::unexpected(taken.error().text());
        if (*taken == platform::FileLock::Outcome::HeldElsewhere) {
            log::info("检测到其他实例正在运行(端口 {})", guard.port);
            return InstanceState::Running;
        }
        if (opened->still_at(guard.lock_file)) lock = std::move(*opened);
    }
    if (!lock) return tl::unexpected(std::string("锁文件在加锁时被反复替换: ") + guard.lock_file.string());

    // The lock stays with the guard from here on, also on the error paths (which end the process at
    // once): clean-up then removes the lock file while still holding its lock, and never another's.
    guard.lock = std::move(lock);

    if (platform::path_exists(guard.pid_file)) {
        const auto text = read_text(guard.pid_file);
        const auto parsed = text ? detail::parse_pid_file(*text) : std::nullopt;
        if (!parsed) {
            ::unlink(guard.pid_file.c_str());
        } else if (!*parsed) {
            return tl::unexpected(parsed->error());
        } else {
            const detail::PidRecord record = **parsed;
            // Our own id in the file is a leftover of an earlier process that had the same id.
            const bool alive =
                record.pid != platform::current_process_id() && platform::process_alive(record.pid);
            if (alive && record.port == guard.port) {
                // Every server of ours holds this port's lock for its whole life, and we have just taken it:
                // the process named here is not one. Its id was reused after the server it belonged to ended
                // without its clean-up (killed, or the machine stopped).
                log::info("PID 文件中的进程 {} 未持有端口 {} 的实例锁，视为过期记录并删除", record.pid,
                          guard.port);
                ::unlink(guard.pid_file.c_str());
            } else if (!alive) {
                ::unlink(guard.pid_file.c_str());
            }
        }
    }

    if (platform::can_listen(guard.probe_host, guard.port)) return InstanceState::Free;
    return tl::unexpected("端口 " + std::to_string(guard.port) + " 已被其他程序占用");
}

GuardResult<void> write_pid_file(const InstanceGuard& guard) {
    const std::uint32_t pid = platform::current_process_id();
    const std::string text = std::to_string(pid) + "\n" + std::to_string(guard.port) + "\n";
    if (auto written = platform::write_file(guard.pid_file, text); !written) {
        return tl::unexpected(written.error().text());
    }
    stderr_line("守护进程已启动 (PID: " + std::to_string(pid) + ", 端口: " + std::to_string(guard.port) +
                ")");
    return {};
}

void clean_up(InstanceGuard& guard) {
    if (platform::path_exists(guard.pid_file)) {
        const auto text = read_text(guard.pid_file);
        const auto parsed = text ? detail::parse_pid_file(*text) : std::nullopt;
        const bool ours_or_unusable = !parsed || !*parsed || (**parsed).pid == platform::current_process_id();
        if (ours_or_unusable && ::unlink(guard.pid_file.c_str()) == 0) stderr_line("守护进程已停止");
    }
    if (guard.lock) {
        // Deleted while still locked, so no other server can be holding a lock on this very file.
        if (guard.lock->locked() && guard.lock->still_at(guard.lock_file)) ::unlink(guard.lock_file.c_str());
        guard.lock.reset();
    }
}

}  // namespace veltrin::app
