/*
 * Polls a file and runs a reload callback when it appears, vanishes or changes. The task sleeps
 * for one period, asks the detector, and awaits the reload before sleeping again, so reloads from
 * one task never overlap. The detector compares stat stamps first and reads the bytes only while
 * an equal stamp proves nothing. Its last look is the state that carries over from round to round.
 */
#include "http/config_watch.h"

#include <sys/stat.h>

#include <functional>
#include <string_view>
#include <utility>

#include "core/environment.h"
#include "core/search_error.h"
#include "platform/files.h"
#include "util/log.h"

namespace veltrin::http {
namespace {

// The loader refuses larger files; the watch need not read them either.
constexpr std::size_t MAX_DIGESTED_BYTES = std::size_t{16} * 1024 * 1024;

// std::hash promises equal results only within one run of the program, which is enough because
// digests are compared only with earlier ones held in memory.
std::optional<std::size_t> digest_of(const std::filesystem::path& file) {
    auto bytes = platform::read_file(file, MAX_DIGESTED_BYTES);
    if (!bytes) return std::nullopt;
    return std::hash<std::string_view>{}(*bytes);
}

asio::awaitable<void> watch_task(std::filesystem::path file, std::chrono::milliseconds period, Reload reload,
                                 async::WatchReceiver<bool> shutdown) {
    FileChangeDetector detector(file);
    while (!co_await async::sleep_unless_stopped(period, shutdown)) {
        if (!detector.changed()) continue;
        log::info("检测到共享配置文件已更改，重新加载: {}", file.string());
        auto reloading = reload();
        Result<void> reloaded = co_await std::move(reloading);
        // changed() has already recorded the new look, so a file that fails to load is not tried
        // again until it changes once more.
        if (!reloaded) log::warn("共享配置文件未能加载，继续使用当前配置: {}", reloaded.error().display());
    }
}

}  // namespace

std::optional<FileStamp> stamp_of(const std::filesystem::path& file) {
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0) return std::nullopt;
    return FileStamp{static_cast<std::uint64_t>(st.st_ino), static_cast<std::uint64_t>(st.st_size),
                     static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
}

FileChangeDetector::FileChangeDetector(std::filesystem::path file) : file_(std::move(file)) {
    seen_ = look_now();
}

FileChangeDetector::Look FileChangeDetector::look_now() const {
    // The time first: a write after it is either in the bytes read below or carries a later stamp.
    Look look{std::nullopt, std::nullopt, std::chrono::system_clock::now()};
    look.stamp = stamp_of(file_);
    if (look.stamp) look.digest = digest_of(file_);
    return look;
}

bool FileChangeDetector::changed() {
    // Taken before the stat and the read, so the stored time is never later than the bytes it
    // vouches for.
    const auto at = std::chrono::system_clock::now();
    const std::optional<FileStamp> stamp = stamp_of(file_);
    // A new stamp counts as a change without comparing bytes, even if the content is the same.
    // Comparing optionals also covers a file that appears or goes away.
    if (stamp != seen_.stamp) {
        seen_ = look_now();
        return true;
    }
    // The test uses the time of the last look, not the present. For a file modified at second 0
    // and last seen at second 3, the bytes are read again; if that happens at second 6, later
    // rounds rely on the stat alone.
    if (!stamp || !detail::stamp_may_hide_a_change(stamp->modified_ns, seen_.at)) return false;
    const std::optional<std::size_t> digest = digest_of(file_);
    seen_.at = at;
    if (digest == seen_.digest) return false;
    seen_.digest = digest;
    return true;
}

namespace detail {

bool stamp_may_hide_a_change(std::int64_t modified_ns, std::chrono::system_clock::time_point looked_at) {
    const auto modified =
        std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::nanoseconds(modified_ns)));
    // Equality counts as doubtful: with the 5 second margin, a look exactly 5 seconds after the
    // modification still calls for a digest.
    return modified + STAMP_UNCERTAINTY >= looked_at;
}

}  // namespace detail

Result<std::chrono::seconds> config_watch_period_from(const std::optional<std::string>& value) {
    if (!value || value->empty()) return std::chrono::seconds(0);
    const auto seconds = veltrin::detail::parse_unsigned<std::uint32_t>(*value);
    if (!seconds) {
        return tl::unexpected(
            SearchError::config("AI_CONFIG_WATCH_SECONDS 无效: '" + *value + "'（应为秒数，0 表示不监视）"));
    }
    return std::chrono::seconds(*seconds);
}

void spawn_config_watch(const asio::any_io_executor& executor, std::filesystem::path file,
                        std::chrono::milliseconds period, Reload reload,
                        async::WatchReceiver<bool> shutdown) {
    // A strand of its own keeps the task's steps from running concurrently on a multi-threaded
    // executor.
    asio::any_io_executor strand = asio::make_strand(executor);
    asio::co_spawn(strand, watch_task(std::move(file), period, std::move(reload), std::move(shutdown)),
                   [](const std::exception_ptr& error) { log::task_failure("共享配置监视任务", error); });
}

}  // namespace veltrin::http
