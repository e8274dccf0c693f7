#pragma once

// The threading model, in one place.
//
// The process runs N loops, N = VELTRIN_WORKER_THREADS (default: one per logical processor). A loop is an
// io_context run by exactly one thread, so the handlers of one loop never run at once: work that stays on
// a loop needs no strand and no lock. What runs where:
//   - loop 0: the start-up sequence (the main task), the stdio server, and the HTTP server: its acceptor,
//     every connection, the requests read from them and the searches they ask for, the session tasks;
//   - every loop: the sub-queries of a fan-out, dealt out over the loops in turn (engine/search_client.h);
//   - an HTTP transfer to the provider runs on the loop of the task that starts it, through that loop's own
//     libcurl pool, whose sockets that loop's reactor watches (engine/curl_pool.h); the pools of the loops
//     share the process's bounds (1000 idle connections, the descriptors);
//   - off the loops: the stdio server's blocking reader of standard input (mcp/stdio_stream.h; its answers
//     are written from loop 0, which blocks only while the host does not read), and libcurl's resolvers.
// Why loops and not one io_context run by every thread: a request handled on one thread from its first byte
// to its answer costs about half the CPU time of the same request on a context shared by two threads (the
// scheduler's locks, wake-ups and hand-overs between threads; bench/README.md), and dealing connections out
// over the loops cost about 40 % more per request than keeping them on one. A fan-out still uses every core.
//
// The runtime hands its loops on as plain executors (loops()): to the HTTP server, which runs everything on
// the executor it is given, and to the search engine (ClientOptions::on_loops), which deals sub-queries over
// them and lets their pools share one descriptor budget.

#include <future>
#include <memory>
#include <thread>
#include <vector>

#include "net/asio.h"

namespace veltrin::app {

class Runtime {
public:
    // One loop per logical processor, or VELTRIN_WORKER_THREADS when it is a positive number.
    // Throws if the threads cannot be started.
    Runtime();
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    // Loop 0: the main task's, the stdio server's and the HTTP server's.
    asio::io_context& context() { return loops_.front()->context; }
    // The executor of every loop, loop 0 first.
    std::vector<asio::any_io_executor> loops() const;

    // Runs `task` as the main task on loop 0 and waits for its value. Exceptions escaping it are rethrown
    // here.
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
