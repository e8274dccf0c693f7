#include "http/http_server.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <utility>
#include <variant>

#include "http/handlers.h"
#include "http/mcp_handler.h"
#include "http/mcp_sse.h"
#include "http/middleware.h"
#include "http/session_store.h"
#include "net/server.h"
#include "net/shutdown_signal.h"
#include "util/log.h"

namespace veltrin::http {
namespace {

// Routes of the API group call their handler with the shared state.
template <typename Handler>
net::Handler with_state(SharedState state, Handler handler) {
    return [state = std::move(state), handler](net::Request& request) { return handler(state, request); };
}

// Waits for SIGINT/SIGTERM and starts the graceful shutdown, unless the server stops first.
asio::awaitable<void> stop_on_signal(std::weak_ptr<net::Server> server, net::WatchReceiver<bool> stopped) {
    using namespace asio::experimental::awaitable_operators;
    std::variant<int, bool> first;
    try {
        first = co_await (net::shutdown_signal() || stopped.changed());
    } catch (const boost::system::system_error&) {
        // A server nobody can stop must not keep running.
        std::fputs("无法安装 Ctrl+C 处理器\n", stderr);
        std::fflush(stderr);
        std::_Exit(101);
    }
    if (first.index() != 0) co_return;
    const int signal = std::get<0>(first);
    if (signal == SIGINT) {
        log::info("收到 SIGINT (Ctrl+C)，优雅关闭中...");
    } else {
        log::info("收到 {}，优雅关闭中...", net::signal_name(signal));
    }
    if (auto alive = server.lock()) alive->shutdown();
}

// Runs the server and says when it has returned; drops its share of the server first, so the caller holds
// the last one and the state is released on its side, after "服务器已停止".
asio::awaitable<void> serve(std::shared_ptr<net::Server> server, net::WatchSender<bool> done) {
    co_await server->run();
    server.reset();
    done.send(true);
}

}  // namespace

AppRouter create_router(const SharedConfig& config, std::shared_ptr<const SearchEngine> client,
                        asio::any_io_executor executor, HttpOptions options) {
    // The session clean-up task of the SSE transport listens on the receiving end.
    auto [shutdown_tx, shutdown_rx] = net::make_watch(false);
    auto state = std::make_shared<AppState>(std::make_shared<const Config>(*config),
                                            config->http_max_sse_connections, std::move(client),
                                            std::move(executor), std::move(shutdown_tx), std::move(options));
    spawn_session_cleanup(state->executor, state->sessions, config->http_session_timeout,
                          state->options.mcp_second, std::move(shutdown_rx));

    net::Router console;

    net::Router health;
    health.get("/health", with_state(state, health_check));

    net::Router api;
    api.get("/sse", with_state(state, mcp_sse_handler));
    api.post("/mcp", with_state(state, mcp_session_message_handler));
    api.post("/http", with_state(state, mcp_http_handler));
    api.post("/api/search", with_state(state, search_handler));
    api.post("/api/search/stream", with_state(state, search_stream_handler));
    api.layer(auth_middleware(state));

    net::Router router;
    router.merge(std::move(console)).merge(std::move(health)).merge(std::move(api));
    router.layer(logging_middleware()).layer(build_cors_layer()).limit_body(config->http_max_body_size);
    return AppRouter{std::move(router), std::move(state)};
}

asio::awaitable<tl::expected<void, boost::system::error_code>> start_http_server(
    SharedConfig config, std::shared_ptr<const SearchEngine> client, std::uint16_t port,
    HttpOptions options) {
    auto executor = co_await asio::this_coro::executor;
    const std::string address = options.address;
    AppRouter app = create_router(config, std::move(client), executor, std::move(options));
    app.state.reset();

    net::ServerOptions server_options;
    server_options.body_limit = config->http_max_body_size;
    auto server = std::make_shared<net::Server>(executor, std::move(app.router), server_options);

    log::info("HTTP 服务器监听: http://{}:{}", address, port);
    log::info("配置界面: http://localhost:{}", port);
    log::info("请求体大小限制: {} MB", config->http_max_body_size / 1048576);

    auto bound = server->listen(address, port);
    if (!bound) co_return tl::unexpected(bound.error());

    auto [done_tx, done_rx] = net::make_watch(false);
    net::WatchReceiver<bool> finished = done_tx.subscribe();
    asio::co_spawn(executor, serve(server, std::move(done_tx)), [](std::exception_ptr failure) {
        // The dropped sender still ends the waits below, so the stop goes on.
        if (!failure) return;
        try {
            std::rethrow_exception(failure);
        } catch (const std::exception& e) {
            log::error("HTTP 服务器异常结束: {}", e.what());
        }
    });
    // Raced on a strand, so the losing wait is cancelled without interleaving with its completion.
    auto stopping = asio::co_spawn(asio::make_strand(executor), stop_on_signal(server, std::move(done_rx)),
                                   asio::use_awaitable);
    co_await std::move(stopping);
    co_await finished.changed();

    log::info("服务器已停止");
    server.reset();
    co_return tl::expected<void, boost::system::error_code>{};
}

}  // namespace veltrin::http
