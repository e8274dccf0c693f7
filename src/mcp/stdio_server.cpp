#include "mcp/stdio_server.h"

#include <unistd.h>

#include <csignal>
#include <optional>
#include <string>
#include <type_traits>

#include "mcp/jsonrpc.h"
#include "mcp/stdio_stream.h"
#include "util/log.h"

namespace veltrin {
namespace {

// Runs the blocking call `fn` on `pool` and resumes the caller on its own executor with the value.
template <typename F>
net::awaitable<std::invoke_result_t<F&>> blocking(net::thread_pool& pool, F fn) {
    using R = std::invoke_result_t<F&>;
    // Named first: a lambda with captures must not share a full-expression with co_await.
    auto task = [fn = std::move(fn)]() mutable -> net::awaitable<R> { co_return fn(); };
    R value = co_await net::co_spawn(pool, std::move(task), net::use_awaitable);
    co_return value;
}

void log_startup(const Config& config) {
    log::info("启动 Veltrin Server v1.3.2");
    log::info("API URL: {}", config.api_url);
    log::info("模型: {}", config.search_model_id);
    log::info("流式响应: {}", config.stream);
    log::info("超时时间: {}秒", config.timeout);
    log::info("过滤思考内容: {}", config.filter_thinking);
    log::info("日志级别: {}", config.log_level);
}

}  // namespace

net::awaitable<Result<void>> StdioServer::run(int input_fd, int output_fd) const {
    log_startup(*config_);
    // A reader that went away must surface as a failed write (BrokenPipe), not kill the process.
    std::signal(SIGPIPE, SIG_IGN);

    // One thread for the blocking reads and writes, used strictly in turn by this loop.
    net::thread_pool io_thread(1);
    LineReader reader(input_fd);

    for (;;) {
        Result<std::optional<std::string>> line =
            co_await blocking(io_thread, [reader = &reader] { return reader->next_line(); });
        if (!line) co_return tl::unexpected(std::move(line.error()));
        if (!*line) break;

        auto request = decode_request(**line);
        if (!request) {
            log::error("JSON 解析错误: {}", request.error().display());
            continue;
        }
        log::debug("收到请求: {}", request->method);

        net::awaitable<Result<JsonRpcResponse>> pending = handle_stdio_request(*request, *config_, search_);
        Result<JsonRpcResponse> handled = co_await std::move(pending);
        std::optional<JsonRpcResponse> response;
        if (handled) {
            response = std::move(*handled);
        } else {
            const std::string text = handled.error().display();
            log::error("错误: {}", text);
            response = JsonRpcResponse::failure(request->id, INTERNAL_ERROR, text);
        }

        std::string out = serialize(*response);
        out.push_back('\n');
        Result<void> written =
            co_await blocking(io_thread, [output_fd, bytes = &out] { return write_all(output_fd, *bytes); });
        if (!written) co_return tl::unexpected(std::move(written.error()));
    }
    io_thread.join();
    co_return Result<void>{};
}

net::awaitable<Result<void>> run_stdio_server(StdioServer server) {
    Result<void> outcome = co_await server.run(STDIN_FILENO, STDOUT_FILENO);
    co_return outcome;
}

}  // namespace veltrin
