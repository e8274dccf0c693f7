#pragma once

// A thread of its own for work that blocks on the disk (reading, parsing and writing the configuration
// file), so that the loops serving connections never wait for it: a large file or a slow fsync then
// delays only the requests that need the file.
//
//   std::string password = co_await worker.run([] { return read_password(); });
//
// Jobs run one at a time, in the order they were given. Not an Asio thread_pool: a pool signals its
// condition variable after unlocking, so a coroutine resumed elsewhere could destroy the pool while the
// posting thread is still inside that signal; here every signal happens under the lock.

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>

#include "async/awaitable.h"

namespace veltrin::async {

// Destroy the worker before the loops its callers run on: its thread still touches a loop right after
// handing a result over to it (the way every foreign thread that posts to Asio does).
class BlockingWorker {
public:
    BlockingWorker();
    // Lets the job in progress finish, then joins the thread. Jobs still queued are dropped (a queued job
    // keeps its caller, and so whatever owns the worker, alive: there are none when the owner goes).
    ~BlockingWorker();
    BlockingWorker(const BlockingWorker&) = delete;
    BlockingWorker& operator=(const BlockingWorker&) = delete;

    // Runs fn() on the worker's thread; the caller resumes on its own executor with fn's result, or with
    // the exception fn threw. The caller is suspended until fn ends, so fn may refer into its frame; fn
    // must not own the worker (the worker would then be destroyed on its own thread).
    template <typename Fn>
    asio::awaitable<std::invoke_result_t<Fn&>> run(Fn fn);

private:
    void submit(std::function<void()> job);
    void loop();

    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<std::function<void()>> jobs_;
    bool stopping_ = false;
    std::thread thread_;
};

template <typename Fn>
asio::awaitable<std::invoke_result_t<Fn&>> BlockingWorker::run(Fn fn) {
    using Value = std::invoke_result_t<Fn&>;
    using Signature = void(std::exception_ptr, std::optional<Value>);
    auto initiate = [this](auto handler, Fn work) {
        using Completion = decltype(handler);
        // Shared, because std::function wants a copyable job and the handler can only be moved.
        struct Job {
            Completion handler;
            Fn work;
            asio::executor_work_guard<asio::associated_executor_t<Completion>> keep;
        };
        auto executor = asio::get_associated_executor(handler);
        auto job =
            std::make_shared<Job>(Job{std::move(handler), std::move(work), asio::make_work_guard(executor)});
        submit([job] {
            std::exception_ptr error;
            std::optional<Value> value;
            try {
                value.emplace(job->work());
            } catch (...) {
                error = std::current_exception();
            }
            asio::post(job->keep.get_executor(), [job, error, value = std::move(value)]() mutable {
                std::move(job->handler)(error, std::move(value));
            });
            // Only now may the caller's loop run out of work: Asio signals the loop after unlocking, and a
            // loop whose owner destroys it as soon as run() returns must not go while that signal runs.
            job->keep.reset();
        });
    };
    auto pending = asio::async_initiate<const asio::use_awaitable_t<>&, Signature>(
        std::move(initiate), asio::use_awaitable, std::move(fn));
    std::optional<Value> value = co_await std::move(pending);
    co_return std::move(*value);
}

}  // namespace veltrin::async
