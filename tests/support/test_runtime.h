#pragma once

// A runtime that keeps running between tasks, as the server's does: two threads on one io_context, so
// that what lives on the context (the HTTP connection pool) carries over from one task to the next.
// Tasks are run to completion from the test's thread.

#include <thread>
#include <vector>

#include "net/asio.h"

namespace veltrin::testing {

class TestRuntime {
public:
    TestRuntime() {
        for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { context_.run(); });
    }
    ~TestRuntime() {
        work_.reset();
        context_.stop();
        for (auto& t : threads_) t.join();
    }
    TestRuntime(const TestRuntime&) = delete;
    TestRuntime& operator=(const TestRuntime&) = delete;

    asio::io_context& context() { return context_; }

    template <typename T>
    T run(asio::awaitable<T> task) {
        return asio::co_spawn(context_, std::move(task), asio::use_future).get();
    }

private:
    asio::io_context context_;
    asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(context_);
    std::vector<std::thread> threads_;
};

}  // namespace veltrin::testing
