#pragma once

// Instances that share one configuration file pick up a save made through any instance's console: each
// looks at the file's identity (inode, size, modification time) once a period and, when it has changed,
// reloads it as the console's restart does.
//
// A periodic stat rather than inotify: a shared file often lives on a network or cluster filesystem
// (NFS, a mounted volume) where inotify sees only this machine's writes, and a save replaces the file by
// a rename, which a watch on the file itself would lose. One stat every few seconds costs nothing.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>

#include "async/watch.h"
#include "core/search_error.h"
#include "net/asio.h"

namespace veltrin::http {

// What tells one version of a file from another without reading it. Nullopt: no such file.
struct FileStamp {
    std::uint64_t inode = 0;
    std::uint64_t size = 0;
    std::int64_t modified_ns = 0;
    friend bool operator==(const FileStamp&, const FileStamp&) = default;
};
std::optional<FileStamp> stamp_of(const std::filesystem::path& file);

// AI_CONFIG_WATCH_SECONDS: unset, empty or 0: no watch (the default: a single server behaves as before);
// N: the file is looked at every N seconds. Anything else is a configuration error.
Result<std::chrono::seconds> config_watch_period_from(const std::optional<std::string>& value);

using Reload = std::function<asio::awaitable<Result<void>>()>;

// Looks at `file` every `period` until `shutdown` says true (or its sender goes away). A change calls
// `reload` (which validates the file and puts it in place, or fails leaving the running configuration);
// a failure is logged once per version of the file.
void spawn_config_watch(const asio::any_io_executor& executor, std::filesystem::path file,
                        std::chrono::milliseconds period, Reload reload, async::WatchReceiver<bool> shutdown);

}  // namespace veltrin::http
