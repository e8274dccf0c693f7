/*
 * Runs the HTTP service inside the single-instance guard. The outer coroutine prepares the data
 * folder and owns the guard; the inner one borrows it, claims the port, records the process, reads
 * the environment settings and waits for the server to stop. Its result comes back as a value,
 * success or error, so one clean-up call serves all of its returns. The order matters: the PID
 * file may be written only after the instance check has succeeded.
 */
#include "app/http_mode.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <string>
#include <utility>

#include "app/instance_guard.h"
#include "core/environment.h"
#include "http/config_watch.h"
#include "http/http_server.h"
#include "http/proxy_settings.h"
#include "util/log.h"

namespace veltrin::app {
namespace {

// The text of a server error: a system error reads as "Address not available (os error 99)".
std::string error_text(const boost::system::error_code& error) {
    // Only a system error's value is an operating system error number; another category numbers
    // its errors its own way, so those give the message alone.
    if (error.category() == boost::system::system_category()) {
        return fmt::format("{} (os error {})", error.message(), error.value());
    }
    return error.message();
}

// Everything after the guard exists, so that the caller runs the clean-up on every way out.
asio::awaitable<Result<void>> guarded(InstanceGuard& guard, SharedConfig config,
                                      std::shared_ptr<const SearchEngine> engine, std::uint16_t port,
                                      std::string host, ClientOptions client_options) {
    auto state = check_running(guard);
    if (!state) co_return tl::unexpected(SearchError::config(state.error()));
    // Ends as success with guard.lock still empty, so the clean-up leaves the other server's lock
    // file in place.
    if (*state == InstanceState::Running) {
        log::warn("检测到 HTTP 服务器已在端口 {} 运行,直接退出", port);
        co_return Result<void>{};
    }
    // Written only now that the lock is held: any earlier, it would overwrite the record of a
    // server still running.
    if (auto written = write_pid_file(guard); !written) {
        co_return tl::unexpected(SearchError::config("创建 PID 文件失败: " + written.error()));
    }

    log::info("启动 HTTP 模式");
    log::info("API URL: {}", config->api_url);
    log::info("模型: {}", config->search_model_id);

    http::HttpOptions options;
    options.client = std::move(client_options);
    options.address = std::move(host);
    // A setting refused from here on returns with the PID file already written; the caller's
    // clean-up removes it.
    auto prefix = http::public_prefix_from(veltrin::detail::read_variable("AI_HTTP_PUBLIC_PREFIX"));
    if (!prefix) co_return tl::unexpected(prefix.error());
    options.public_prefix = std::move(*prefix);
    auto proxies = http::trusted_proxies_from(veltrin::detail::read_variable("AI_HTTP_TRUSTED_PROXIES"));
    if (!proxies) co_return tl::unexpected(proxies.error());
    options.trusted_proxies = std::move(*proxies);
    auto watch = http::config_watch_period_from(veltrin::detail::read_variable("AI_CONFIG_WATCH_SECONDS"));
    if (!watch) co_return tl::unexpected(watch.error());
    options.config_watch = *watch;
    if (watch->count() > 0) log::info("共享配置: 每 {} 秒检查一次配置文件的更改", watch->count());
    if (!options.public_prefix.empty()) log::info("公开路径前缀: {}", options.public_prefix);
    if (!options.trusted_proxies.empty())
        log::info("信任这些代理的 X-Forwarded-For: {}", fmt::join(options.trusted_proxies, ", "));
    // The options are moved away here, so the log lines that read them must come first.
    auto serving = http::start_http_server(config, std::move(engine), port, std::move(options));
    auto served = co_await std::move(serving);
    if (served) co_return Result<void>{};
    // Still possible after the trial bind succeeded: another program can take the port in between.
    if (served.error() == boost::system::errc::address_in_use) {
        co_return tl::unexpected(SearchError::config(fmt::format("错误: 端口 {} 已被占用", port)));
    }
    co_return tl::unexpected(SearchError::config(error_text(served.error())));
}

}  // namespace

asio::awaitable<Result<void>> run_http_mode(SharedConfig config, std::shared_ptr<const SearchEngine> engine,
                                            std::uint16_t port, std::string host,
                                            ClientOptions client_options) {
    // The port names the lock file (11000 gives server-11000.lock), so servers on different ports
    // do not exclude each other. On failure no guard exists and there is nothing to clean up.
    auto prepared = prepare_data_folder(port);
    if (!prepared) co_return tl::unexpected(SearchError::config("守护进程初始化失败: " + prepared.error()));
    InstanceGuard guard = std::move(*prepared);
    // The trial bind asks about the address the server will take. For all interfaces, loopback answers
    // the same question: a listener on any one address of the port makes the wildcard bind fail.
    if (host != "0.0.0.0") guard.probe_host = host;

    // The guard goes by reference and lives in this coroutine's frame, which outlasts the awaited
    // call.
    auto running = guarded(guard, std::move(config), std::move(engine), port, std::move(host),
                           std::move(client_options));
    Result<void> outcome = co_await std::move(running);
    // Must follow the await: it releases the lock, which has to be held for as long as the server
    // runs.
    clean_up(guard);
    co_return outcome;
}

}  // namespace veltrin::app
