#pragma once

// The task runtime: one io_context per worker thread, each run by its own thread. A connection, and the
// search it asks for with its HTTP transfers, stays on one thread from start to end, without locks or
// hand-overs between threads: a request on one shared context run by two threads cost twice the CPU time
// of the same request on a context of its own. The HTTP server keeps its connections on the first thread;
// a fan-out's sub-queries go to all of them. The start-up sequence runs as the main task on the first context
// and the calling thread waits for its result.

#include <future>
#include <memory>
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

    // The first context: the main task's, and the stdio server's.
    asio::io_context& context() { return loops_.front()->context; }
    // One executor per worker thread, the first context's first.
    std::vector<asio::any_io_executor> executors() const;

    // Runs `task` as the main task and waits for its value. Exceptions escaping it are rethrown here.
    template <typename T>
    T block_on(asio::awaitable<T> task) {
        auto future = asio::co_spawn(context(), std::move(task), asio::use_future);
        return future.get();
    }

    static unsigned worker_count();

private:
    struct Loop {
        Loop();
        asio::io_context context;
        asio::executor_work_guard<asio::io_context::executor_type> work;
        std::thread thread;
    };
    void stop();
    std::vector<std::unique_ptr<Loop>> loops_;
};

}  // namespace veltrin::app
