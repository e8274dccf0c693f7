#include "mcp/stdio_server.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>

#include "mcp/call_registry.h"
#include "mcp/jsonrpc.h"
#include "mcp/stdio_stream.h"
#include "util/json_text.h"
#include "util/log.h"
#include "util/log_clip.h"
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

// What the loop waits for: a line read from standard input (or its end, or a read failure), or the end of
// the running tool call. At most one read and one call are outstanding, so the channel never overflows.
struct StdioEvent {
    std::optional<Result<std::optional<std::string>>> line;
    std::optional<Result<JsonRpcResponse>> answered;
};
using EventChannel = asio::experimental::concurrent_channel<void(boost::system::error_code, StdioEvent)>;

// Requests read and not yet answered, at most: beyond it the reader waits, so a host that writes without
// reading holds a bounded amount of memory. A cancellation reaches a running call only from inside it.
constexpr std::size_t MAX_QUEUED = 1024;

// One input line, read while earlier requests are still being answered.
struct Queued {
    enum class Kind { Request, Undecodable, End, Failure };
    Kind kind = Kind::Request;
    std::optional<JsonRpcRequest> request;
    std::string error;                   // Undecodable: the decoder's text
    std::optional<SearchError> failure;  // Failure: the read error
    CallRegistry::Handle call;           // a tool call with an id: what a cancellation stops
};

void log_startup(const Config& config) {
    log::info("启动 Veltrin Server v{}", build_info::VERSION);
    log::info("API URL: {}", config.api_url);
    log::info("模型: {}", config.search_model_id);
    log::info("流式响应: {}", config.stream);
    log::info("超时时间: {}秒", config.timeout);
    log::info("过滤思考内容: {}", config.filter_thinking);
    log::info("日志级别: {}", config.log_level);
}

Result<void> write_line(int fd, std::string text) {
    text.push_back('\n');
    return write_all(fd, text);
}

asio::awaitable<bool> write_notification(int fd, std::string text) {
    co_return write_line(fd, std::move(text)).has_value();
}

// A tool call, run while the loop goes on reading; its end comes back as an event.
asio::awaitable<void> run_call(JsonRpcRequest request, SharedConfig config,
                               std::shared_ptr<const SearchEngine> engine, StdioCallOptions options,
                               std::shared_ptr<EventChannel> events) {
    auto pending = handle_stdio_request(request, *config, *engine, std::move(options));
    Result<JsonRpcResponse> handled = co_await std::move(pending);
    StdioEvent event;
    event.answered = std::move(handled);
    events->try_send(boost::system::error_code{}, std::move(event));
}

// Writes the answer line for a handled request; a failure is answered with -32603 and its display text.
Result<void> answer(Result<JsonRpcResponse> handled, const std::optional<nlohmann::json>& id, int output_fd) {
    std::optional<JsonRpcResponse> response;
    if (handled) {
        response = std::move(*handled);
    } else {
        const std::string text = handled.error().display();
        log::error("错误: {}", text);
        response = JsonRpcResponse::failure(id, INTERNAL_ERROR, text);
    }
    // Written from here, by the task that produced the answer: one request runs at a time, so answers
    // stay in order. Handing the write to the I/O thread cost two more thread hops per request for
    // nothing; a host that stops reading holds this one worker, never the runtime.
    return write_line(output_fd, serialize(*response));
}

void apply_cancellation(CallRegistry& calls, const Cancellation& cancellation) {
    const std::string id = clip_for_log(json_text::compact(cancellation.request_id));
    switch (calls.cancel(cancellation.request_id)) {
        case CallRegistry::Outcome::cancelled:
            log::info("取消工具调用: id={}, 原因: {}", id, clip_for_log(cancellation.reason));
            break;
        default:
            log::debug("忽略取消通知: id={} (没有进行中的调用)", id);
            break;
    }
}

}  // namespace

asio::awaitable<Result<void>> StdioServer::run(int input_fd, int output_fd) const {
    log_startup(*config_);
    // Input is read on while a request is answered, so that a cancellation reaches the call it names; the
    // requests themselves are still answered one at a time, in their order. A request that arrives finds
    // the I/O thread already waiting for it.
    BlockingThread io_thread;
    LineReader reader(input_fd, io_thread.stop_fd());
    const auto executor = co_await asio::this_coro::executor;
    auto events = std::make_shared<EventChannel>(executor, 2);
    const auto read_ahead = [&io_thread, &reader, events] {
        io_thread.submit([&reader, events] {
            StdioEvent event;
            event.line = reader.next_line();
            events->try_send(boost::system::error_code{}, std::move(event));
        });
    };
    // Declared last, so it runs first on every way out: the I/O thread is done with the reader and the
    // channel before they go.
    const struct StopOnExit {
        BlockingThread& thread;
        ~StopOnExit() { thread.stop(); }
    } stop_on_exit{io_thread};

    CallRegistry calls;
    std::deque<Queued> queue;
    bool reading = true;
    bool input_done = false;
    CallRegistry::Handle running;  // the tool call being answered, when it can be cancelled
    std::optional<nlohmann::json> running_id;
    bool call_running = false;
    read_ahead();
    for (;;) {
        // Answer what is queued, in order, while no tool call runs.
        while (!call_running && !queue.empty()) {
            Queued item = std::move(queue.front());
            queue.pop_front();
            if (!reading && !input_done && queue.size() < MAX_QUEUED) {
                reading = true;
                read_ahead();
            }
            if (item.kind == Queued::Kind::End) co_return Result<void>{};
            if (item.kind == Queued::Kind::Failure) co_return tl::unexpected(std::move(*item.failure));
            if (item.kind == Queued::Kind::Undecodable) {
                log::error("JSON 解析错误: {}", item.error);
                continue;
            }
            const JsonRpcRequest& request = *item.request;
            log::debug("收到请求: {}", request.method);
            // Cancelled before it started: it gets no answer.
            if (item.call && item.call->stop_token().stop_requested()) continue;
            if (request.method == "tools/call") {
                StdioCallOptions options;
                options.notify = [output_fd](std::string text) {
                    return write_notification(output_fd, std::move(text));
                };
                if (item.call) options.stop = item.call->stop_token();
                running = item.call;
                running_id = request.id;
                call_running = true;
                asio::co_spawn(
                    executor,
                    run_call(std::move(*item.request), config_, engine_, std::move(options), events),
                    [](const std::exception_ptr& failure) {
                        if (failure) log::task_failure("工具调用任务", failure);
                    });
                break;
            }
            asio::awaitable<Result<JsonRpcResponse>> pending =
                handle_stdio_request(request, *config_, *engine_);
            Result<JsonRpcResponse> handled = co_await std::move(pending);
            Result<void> written = answer(std::move(handled), request.id, output_fd);
            if (!written) co_return tl::unexpected(std::move(written.error()));
        }

        auto [ignored, event] = co_await events->async_receive(asio::as_tuple(asio::use_awaitable));
        if (event.answered) {
            call_running = false;
            const bool may_answer = !running || calls.finish(running);
            running.reset();
            // A cancelled call gets no answer; the cancellation was logged when it came.
            if (!may_answer) continue;
            Result<void> written = answer(std::move(*event.answered), running_id, output_fd);
            if (!written) co_return tl::unexpected(std::move(written.error()));
            continue;
        }
        reading = false;
        Result<std::optional<std::string>> line = std::move(*event.line);
        Queued item;
        if (!line) {
            input_done = true;
            item.kind = Queued::Kind::Failure;
            item.failure = std::move(line.error());
        } else if (!*line) {
            input_done = true;
            item.kind = Queued::Kind::End;
        } else {
            auto request = decode_request(**line);
            if (!request) {
                item.kind = Queued::Kind::Undecodable;
                item.error = request.error().display();
            } else {
                if (auto cancellation = cancellation_of(*request)) apply_cancellation(calls, *cancellation);
                if (request->method == "tools/call" && request->id) item.call = calls.add(*request->id);
                item.request = std::move(*request);
            }
        }
        queue.push_back(std::move(item));
        if (!input_done && queue.size() < MAX_QUEUED) {
            reading = true;
            read_ahead();
        }
    }
}

asio::awaitable<Result<void>> run_stdio_server(StdioServer server) {
    Result<void> outcome = co_await server.run(STDIN_FILENO, STDOUT_FILENO);
    co_return outcome;
}

}  // namespace veltrin
