#pragma once

// The single-instance guard of http mode: a per-port lock file held for the server's life, a PID file
// naming the last server started from this profile with its port, and a trial bind of the port.
// Every step blocks; they run on the main task before any server task exists.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <tl/expected.hpp>

#include "platform/file_lock.h"

namespace veltrin::app {

struct InstanceGuard {
    // The open lock file with the lock held, once check_running has found the port free.
    std::optional<platform::FileLock> lock;
    std::filesystem::path pid_file;   // {folder}/server.pid
    std::filesystem::path lock_file;  // {folder}/server-{port}.lock
    std::uint16_t port = 0;
    // The address of the trial bind: the listen address, with loopback standing in for all interfaces.
    std::string probe_host = "127.0.0.1";
};

enum class InstanceState { Free, Running };

// Errors of the guard are plain texts: the caller words them into its configuration error.
template <typename T>
using GuardResult = tl::expected<T, std::string>;

// Creates `{profile folder}/.veltrin` (mode 0700 when created) and fills in the paths. Temporary files
// of config.json saves whose process has ended (killed during a save) are removed, each with an INFO
// line "已删除残留的临时文件: {name}".
// Errors: "无法获取用户主目录", or the system's text for a folder that cannot be created.
GuardResult<InstanceGuard> prepare_data_folder(std::uint16_t port);
GuardResult<InstanceGuard> prepare_data_folder_at(const std::filesystem::path& folder, std::uint16_t port);

// Running when another server holds the port's lock file (logs "检测到其他实例正在运行…"); Free (with
// the lock now held in guard.lock) when the port can also be bound. The lock decides: a PID file naming
// a live process on this port while the lock was free is a leftover whose id has been reused. It is as
// stale as one naming an ended process: both are removed, the former with an INFO line.
// Errors: "无效的 PID", "无效的端口", "端口 {port} 已被其他程序占用", or a system text.
GuardResult<InstanceState> check_running(InstanceGuard& guard);

// Writes "{pid}\n{port}\n" and then "守护进程已启动 (PID: …, 端口: …)" to stderr.
GuardResult<void> write_pid_file(const InstanceGuard& guard);

// Removes what belongs to this process and releases the lock: the PID file when it names this process
// or cannot be used by anyone (unreadable, or not two valid numbers), with "守护进程已停止" on stderr
// when it was deleted; the lock file only while this process holds its lock. Files of another server
// that is still running are left alone. Failures are ignored.
void clean_up(InstanceGuard& guard);

namespace detail {
struct PidRecord {
    std::uint32_t pid = 0;
    std::uint16_t port = 0;
};
// What a PID file holds: a record, or "无效的 PID" / "无效的端口"; nullopt for fewer than two lines.
std::optional<GuardResult<PidRecord>> parse_pid_file(std::string_view text);
}  // namespace detail

}  // namespace veltrin::app
