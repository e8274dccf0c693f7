#include "http/http_server.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <utility>

#include "core/config_file.h"
#include "core/default_access_key.h"
#include "http/config_watch.h"
#include "http/console/config_reload.h"
#include "http/console/console_routes.h"
#include "http/console/sign_in.h"
#include "http/handlers.h"
#include "http/mcp_handler.h"
#include "http/mcp_sse.h"
#include "http/middleware.h"
#include "http/proxy_settings.h"
#include "http/session_store.h"
#include "net/asio.h"
#include "net/server.h"
#include "net/signal_name.h"
#include "platform/process_setup.h"
#include "util/log.h"
#include "util/metrics.h"

namespace veltrin::http {
namespace {

// Routes reach the state through a weak handle: the server run owns the state, so that it is released at a
// known point (after "服务器已停止"), not whenever the server's last internal reference happens to go.
template <typename Handler>
net::Handler with_state(const SharedState& state, Handler handler) {
    return [weak = std::weak_ptr<AppState>(state),
            handler](net::Request& request) -> asio::awaitable<net::Response> {
        SharedState alive = weak.lock();
        if (!alive) co_return net::Response::empty(503);
        auto pending = handler(std::move(alive), request);
        net::Response response = co_await std::move(pending);
        co_return response;
    };
}

// The settings' values that the request log must never show, whatever a client puts in a target.
LogSecrets::Values settings_secrets(const Config& config) {
    return {config.http_api_key, config.api_key, std::string(default_access_key())};
}

// Waits for a stop signal and starts the graceful shutdown; ends without doing anything when the wait is
// cancelled (the server stopped first).
asio::awaitable<void> stop_on_signal(std::shared_ptr<asio::signal_set> signals,
                                     std::weak_ptr<net::Server> server) {
    auto [error, signal] = co_await signals->async_wait(asio::as_tuple(asio::use_awaitable));
    if (error) co_return;
    if (signal == SIGINT) {
        log::info("收到 SIGINT (Ctrl+C)，优雅关闭中...");
    } else {
        log::info("收到 {}，优雅关闭中...", net::signal_name(signal));
    }
    if (auto alive = server.lock()) alive->shutdown();
}

// Handlers for the stop signals. A server nobody can stop must not keep running.
std::shared_ptr<asio::signal_set> stop_signals(const asio::strand<asio::any_io_executor>& strand) {
    try {
        auto signals = std::make_shared<asio::signal_set>(strand, SIGINT, SIGTERM);
        // A hang-up (its terminal closed) ends the server as gracefully as SIGTERM, rather than by the
        // default action that skips the drain and the clean-up. Unless it was started to outlive its
        // terminal: a hang-up ignored from the start (nohup) stays ignored.
        if (!platform::signal_ignored(SIGHUP)) signals->add(SIGHUP);
        return signals;
    } catch (const boost::system::system_error&) {
        std::fputs("无法安装 Ctrl+C 处理器\n", stderr);
        std::fflush(stderr);
        std::_Exit(101);
    }
}

// The console's restart: the file becomes the running configuration and engine, for the requests that
// start from now on (running ones keep what they started with). Sessions opened with an API key that is no
// longer the key end. The state is gone only once the server has stopped, when no request runs any more.
asio::awaitable<Result<void>> reload_app_state(SharedState state) {
    if (!state) co_return tl::unexpected(SearchError::config("服务器已停止"));
    Result<ReloadedSettings> reloaded = load_reloaded_settings(state->options.client);
    if (!reloaded) co_return tl::unexpected(reloaded.error());
    const std::string api_key = reloaded->config->http_api_key;
    state->log_secrets->set_settings_values(settings_secrets(*reloaded->config));
    state->log_secrets->set_admin_password(current_admin_password());
    state->settings.replace(Settings{std::move(reloaded->config), std::move(reloaded->client)});
    log::info("配置已成功重新加载");
    const std::size_t ended = state->sessions->end_sessions_not_keyed_with(api_key);
    if (ended > 0) log::info("API key 已更换，结束了 {} 个使用旧 key 打开的 MCP SSE 会话", ended);
    co_return Result<void>{};
}

}  // namespace

AppRouter create_router(const SharedConfig& config, std::shared_ptr<const SearchEngine> client,
                        asio::any_io_executor executor, HttpOptions options) {
    // The session clean-up task of the SSE transport listens on the receiving end.
    auto [shutdown_tx, shutdown_rx] = async::make_watch(false);
    auto state = std::make_shared<AppState>(std::make_shared<const Config>(*config),
                                            config->http_max_sse_connections, std::move(client),
                                            std::move(executor), std::move(shutdown_tx), std::move(options));
    spawn_session_cleanup(state->executor, state->sessions, config->http_session_timeout,
                          state->options.mcp_second, std::move(shutdown_rx));
    state->log_secrets->set_settings_values(settings_secrets(*config));
    state->log_secrets->set_admin_password(current_admin_password());

    if (state->options.config_watch.count() > 0) {
        if (auto file = config_file_path()) {
            spawn_config_watch(
                state->executor, *file, state->options.config_watch,
                [weak = std::weak_ptr<AppState>(state)] { return reload_app_state(weak.lock()); },
                state->shutdown_tx.subscribe());
        } else {
            log::warn("无法监视共享配置文件: {}", file.error().display());
        }
    }

    auto console_state = std::make_shared<ConsoleState>();
    console_state->log_secrets = state->log_secrets;
    console_state->reload = [weak = std::weak_ptr<AppState>(state)] { return reload_app_state(weak.lock()); };
    net::Router console = console_routes(console_state);

    net::Router health;
    health.get("/health", with_state(state, health_check));

    net::Router api;
    api.get("/sse", with_state(state, mcp_sse_handler));
    api.post("/mcp", with_state(state, mcp_session_message_handler));
    api.post("/http", with_state(state, mcp_http_handler));
    api.post("/api/search", with_state(state, search_handler));
    api.post("/api/search/stream", with_state(state, search_stream_handler));
    api.get("/metrics", with_state(state, metrics_handler));
    api.layer(auth_middleware(state));

    net::Router router;
    router.merge(std::move(console)).merge(std::move(health)).merge(std::move(api));
    router
        .layer_per_route(
            [secrets = std::shared_ptr<const LogSecrets>(state->log_secrets)](std::string_view pattern) {
                return logging_middleware(&metrics::route(pattern), secrets);
            })
        .layer(build_cors_layer())
        .limit_body(config->http_max_body_size);
    // Outermost, so that every layer and handler sees the client behind a trusted proxy.
    if (!state->options.trusted_proxies.empty())
        router.layer(forwarded_client_layer(state->options.trusted_proxies));
    return AppRouter{std::move(router), std::move(state)};
}

asio::awaitable<tl::expected<void, boost::system::error_code>> start_http_server(
    SharedConfig config, std::shared_ptr<const SearchEngine> client, std::uint16_t port,
    HttpOptions options) {
    auto executor = co_await asio::this_coro::executor;
    const std::string address = options.address;
    AppRouter app = create_router(config, std::move(client), executor, std::move(options));
    // The one strong handle: released last, which logs "AppState 正在清理资源...".
    SharedState state = std::move(app.state);

    net::ServerOptions server_options;
    server_options.body_limit = config->http_max_body_size;
    // The connections run where this does: on the runtime's loop 0 (app/runtime.h says why).
    auto server = std::make_shared<net::Server>(executor, std::move(app.router), server_options);

    // An IPv6 address is bracketed in a URL, or its colons would run into the port's.
    if (address.find(':') != std::string::npos) {
        log::info("HTTP 服务器监听: http://[{}]:{}", address, port);
    } else {
        log::info("HTTP 服务器监听: http://{}:{}", address, port);
    }
    log::info("配置界面: http://localhost:{}", port);
    log::info("请求体大小限制: {} MB", config->http_max_body_size / 1048576);

    // The stop signals are ours before the port is: a client that can connect can also be followed by a
    // Ctrl+C, which must reach the graceful stop rather than end the process where it stands. The signal
    // wait and its cancellation share a strand, so they cannot interleave.
    const auto strand = asio::make_strand(executor);
    const auto signals = stop_signals(strand);
    auto bound = server->listen(address, port);
    if (!bound) {
        // Released here, not with this coroutine's frame, which the caller may keep past its own next steps.
        const boost::system::error_code error = bound.error();
        server.reset();
        state.reset();
        co_return tl::unexpected(error);
    }

    auto [waiter_done, waiter_finished] = async::make_watch(false);
    asio::co_spawn(strand, stop_on_signal(signals, server),
                   [done = std::move(waiter_done)](const std::exception_ptr&) mutable { done.send(true); });

    auto running = server->run();
    co_await std::move(running);
    asio::post(strand, [signals] { signals->cancel(); });
    co_await waiter_finished.changed();

    log::info("服务器已停止");
    server.reset();
    state.reset();
    co_return tl::expected<void, boost::system::error_code>{};
}

}  // namespace veltrin::http
