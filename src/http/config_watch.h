#pragma once

// Instances that share one configuration file pick up a save made through any instance's console: each
// looks at the file's identity (inode, size, modification time) once a period and, when it has changed,
// reloads it as the console's restart does.
//
// A periodic stat rather than inotify: a shared file often lives on a network or cluster filesystem
// (NFS, a mounted volume) where inotify sees only this machine's writes, and a save replaces the file by
// a rename, which a watch on the file itself would lose. One stat every few seconds costs nothing.
//
// The stat alone can miss a save: where time stamps are whole seconds (or two, on FAT), a save of the same
// size within the second of the previous one, into a reused inode (a rename frees the old one, and the
// next save may get it back), leaves the identity as it was. So while the file's time stamp is recent
// enough that a later write could still carry the same one, the watch also compares a digest of its bytes.
// Once the stamp is older than the last look by more than the time stamps' coarseness and a clock
// difference with a file server, any later write carries a newer stamp, and the stat alone decides: a
// file that stays put is never read again.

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

// Tells whether a file differs from what it was at the last look. Blocking (stat, and sometimes a read of
// the file); use it from one task at a time.
class FileChangeDetector {
public:
    // Takes the first look.
    explicit FileChangeDetector(std::filesystem::path file);
    // True when the file appeared, went away or holds other bytes than at the last look (a new look is
    // taken then); false when it is the same.
    bool changed();

private:
    struct Look {
        std::optional<FileStamp> stamp;
        std::optional<std::size_t> digest;  // none: absent or unreadable
        std::chrono::system_clock::time_point at;
    };
    Look look_now() const;

    std::filesystem::path file_;
    Look seen_;
};

namespace detail {
// How far the last look may follow the file's modification time while a later write could still carry
// that same time: two-second stamps, and a few seconds of clock difference with a file server.
inline constexpr std::chrono::seconds STAMP_UNCERTAINTY{5};
// True when a file modified at `modified_ns` (ns since the epoch) and looked at at `looked_at` might have
// been rewritten since without a new stamp, so that only its bytes can tell.
bool stamp_may_hide_a_change(std::int64_t modified_ns, std::chrono::system_clock::time_point looked_at);
}  // namespace detail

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
