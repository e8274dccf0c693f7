#include "http/config_watch.h"

#include <sys/stat.h>

#include <utility>

#include "core/environment.h"
#include "core/search_error.h"
#include "util/log.h"

namespace veltrin::http {
namespace {

asio::awaitable<void> watch_task(std::filesystem::path file, std::chrono::milliseconds period, Reload reload,
                                 async::WatchReceiver<bool> shutdown) {
    std::optional<FileStamp> seen = stamp_of(file);
    while (!co_await async::sleep_unless_stopped(period, shutdown)) {
        std::optional<FileStamp> now = stamp_of(file);
        if (now == seen) continue;
        seen = now;
        log::info("检测到共享配置文件已更改，重新加载: {}", file.string());
        auto reloading = reload();
        Result<void> reloaded = co_await std::move(reloading);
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
    asio::any_io_executor strand = asio::make_strand(executor);
    asio::co_spawn(strand, watch_task(std::move(file), period, std::move(reload), std::move(shutdown)),
                   [](const std::exception_ptr& error) { log::task_failure("共享配置监视任务", error); });
}

}  // namespace veltrin::http
