#include "mcp/stdio_server.h"

#include <unistd.h>

#include <condition_variable>
#include <csignal>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>

#include "mcp/jsonrpc.h"
#include "mcp/stdio_stream.h"
#include "util/log.h"
#include "veltrin/build_info.h"

namespace veltrin {
namespace {

// One thread for the blocking reads and writes of standard input and output, used strictly in turn.
// Not an Asio thread_pool: Asio signals a pool's condition variable after unlocking its mutex, so a
// coroutine resumed on another worker could destroy the pool while the thread that posted to it was
// still inside that signal. Here every notify happens under the lock, which the destructor also takes.
class BlockingThread {
public:
    BlockingThread() : thread_([this] { loop(); }) {}
    ~BlockingThread() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
            ready_.notify_one();
        }
        thread_.join();
    }
    BlockingThread(const BlockingThread&) = delete;
    BlockingThread& operator=(const BlockingThread&) = delete;

    void submit(std::function<void()> job) {
        std::lock_guard lock(mutex_);
        jobs_.push_back(std::move(job));
        ready_.notify_one();
    }

private:
    void loop() {
        std::unique_lock lock(mutex_);
        for (;;) {
            ready_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
            if (jobs_.empty()) return;
            auto job = std::move(jobs_.front());
            jobs_.pop_front();
            lock.unlock();
            job();
            lock.lock();
        }
    }

    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<std::function<void()>> jobs_;
    bool stopping_ = false;
    std::thread thread_;
};

// Runs the blocking call `fn` on `worker` and resumes the caller on its own executor with the value.
template <typename F>
asio::awaitable<std::invoke_result_t<F&>> blocking(BlockingThread& worker, F fn) {
    using R = std::invoke_result_t<F&>;
    // The initiation captures only a pointer (trivially destructible), as coroutine-safe code must.
    auto initiate = [worker = &worker](auto handler, F call) {
        using Handler = decltype(handler);
        auto state = std::make_shared<std::pair<Handler, F>>(std::move(handler), std::move(call));
        worker->submit([state] {
            R value = state->second();
            auto executor = asio::get_associated_executor(state->first);
            asio::post(executor, [state, value = std::move(value)]() mutable {
                std::move(state->first)(std::move(value));
            });
        });
    };
    R value = co_await asio::async_initiate<const asio::use_awaitable_t<>, void(R)>(
        initiate, asio::use_awaitable, std::move(fn));
    co_return value;
}

void log_startup(const Config& config) {
    log::info("启动 Veltrin Server v{}", build_info::VERSION);
    log::info("API URL: {}", config.api_url);
    log::info("模型: {}", config.search_model_id);
    log::info("流式响应: {}", config.stream);
    log::info("超时时间: {}秒", config.timeout);
    log::info("过滤思考内容: {}", config.filter_thinking);
    log::info("日志级别: {}", config.log_level);
}

}  // namespace

asio::awaitable<Result<void>> StdioServer::run(int input_fd, int output_fd) const {
    log_startup(*config_);
    // A reader that went away must surface as a failed write (BrokenPipe), not kill the process.
    std::signal(SIGPIPE, SIG_IGN);

    BlockingThread io_thread;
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

        asio::awaitable<Result<JsonRpcResponse>> pending = handle_stdio_request(*request, *config_, *engine_);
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
    co_return Result<void>{};
}

asio::awaitable<Result<void>> run_stdio_server(StdioServer server) {
    Result<void> outcome = co_await server.run(STDIN_FILENO, STDOUT_FILENO);
    co_return outcome;
}

}  // namespace veltrin
