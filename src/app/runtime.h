#pragma once

// The multi-threaded task runtime: one io_context run by the worker threads. The start-up
// sequence runs as the main task on it and the calling thread waits for its result.

#include <future>
#include <thread>
#include <vector>

#include "net/asio.h"

namespace veltrin::app {

class Runtime {
public:
    // One worker per logical processor, or VELTRIN_WORKER_THREADS when it is a positive number.
    // Throws if the threads cannot be started.
    Runtime();
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    asio::io_context& context() { return context_; }

    // Runs `task` as the main task and waits for its value. Exceptions escaping it are rethrown here.
    template <typename T>
    T block_on(asio::awaitable<T> task) {
        auto future = asio::co_spawn(context_, std::move(task), asio::use_future);
        return future.get();
    }

    static unsigned worker_count();

private:
    asio::io_context context_;
    asio::executor_work_guard<asio::io_context::executor_type> work_;
    std::vector<std::thread> workers_;
};

}  // namespace veltrin::app
