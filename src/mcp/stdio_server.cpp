#include "mcp/stdio_server.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <boost/asio/experimental/concurrent_channel.hpp>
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

// The thread that blocks on reads of standard input, one read at a time.
// Not an Asio thread_pool: Asio signals a pool's condition variable after unlocking its mutex, so a
// coroutine resumed on another worker could destroy the pool while the thread that posted to it was
// still inside that signal. Here every notify happens under the lock, which stop() also takes. A job that
// waits for input also watches stop_fd(), which stop() makes readable, so stopping never waits for a host
// that keeps its end open without writing.
class BlockingThread {
public:
    BlockingThread() : stop_pipe_(make_pipe()), thread_([this] { loop(); }) {}
    ~BlockingThread() {
        stop();
        for (const int fd : stop_pipe_) {
            if (fd >= 0) ::close(fd);
        }
    }
    BlockingThread(const BlockingThread&) = delete;
    BlockingThread& operator=(const BlockingThread&) = delete;

    int stop_fd() const { return stop_pipe_[0]; }

    void submit(std::function<void()> job) {
        std::lock_guard lock(mutex_);
        jobs_.push_back(std::move(job));
        ready_.notify_one();
    }

    // Ends the running job's wait for input, lets it finish, drops the others and joins the thread.
    void stop() {
        if (!thread_.joinable()) return;
        if (stop_pipe_[1] >= 0) {
            const char byte = 1;
            [[maybe_unused]] const auto written = ::write(stop_pipe_[1], &byte, 1);
        }
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
            jobs_.clear();
            ready_.notify_one();
        }
        thread_.join();
    }

private:
    static std::array<int, 2> make_pipe() {
        std::array<int, 2> fds{-1, -1};
        if (::pipe2(fds.data(), O_CLOEXEC) != 0) fds = {-1, -1};
        return fds;
    }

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

    std::array<int, 2> stop_pipe_;
    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<std::function<void()>> jobs_;
    bool stopping_ = false;
    std::thread thread_;
};

using LineChannel = asio::experimental::concurrent_channel<void(boost::system::error_code,
                                                                Result<std::optional<std::string>>)>;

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

    // The next line is read while the current one is answered: a request that arrives finds the I/O thread
    // already waiting for it, and reaches this task with one hand-over instead of two. One line at most is
    // read ahead, so the channel always has room for it.
    BlockingThread io_thread;
    LineReader reader(input_fd, io_thread.stop_fd());
    LineChannel lines(co_await asio::this_coro::executor, 1);
    const auto read_ahead = [&io_thread, &reader, &lines] {
        io_thread.submit(
            [&reader, &lines] { lines.try_send(boost::system::error_code{}, reader.next_line()); });
    };
    // Declared last, so it runs first on every way out: the I/O thread is done with the reader and the
    // channel before they go.
    const struct StopOnExit {
        BlockingThread& thread;
        ~StopOnExit() { thread.stop(); }
    } stop_on_exit{io_thread};

    read_ahead();
    for (;;) {
        auto [ignored, line] = co_await lines.async_receive(asio::as_tuple(asio::use_awaitable));
        if (!line) co_return tl::unexpected(std::move(line.error()));
        if (!*line) break;
        read_ahead();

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

        // Written from here, by the task that produced the answer: one request runs at a time, so answers
        // stay in order, and the next line is asked for only once this write has returned. Handing the
        // write to the I/O thread cost two more thread hops per request for nothing; a host that stops
        // reading holds this one worker, never the runtime.
        std::string out = serialize(*response);
        out.push_back('\n');
        Result<void> written = write_all(output_fd, out);
        if (!written) co_return tl::unexpected(std::move(written.error()));
    }
    co_return Result<void>{};
}

asio::awaitable<Result<void>> run_stdio_server(StdioServer server) {
    Result<void> outcome = co_await server.run(STDIN_FILENO, STDOUT_FILENO);
    co_return outcome;
}

}  // namespace veltrin
