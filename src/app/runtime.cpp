#include "app/runtime.h"

#include <charconv>
#include <cstdlib>
#include <cstring>

namespace veltrin::app {

unsigned Runtime::worker_count() {
    if (const char* value = std::getenv("VELTRIN_WORKER_THREADS")) {
        unsigned n = 0;
        const char* end = value + std::strlen(value);
        auto [ptr, ec] = std::from_chars(value, end, n);
        if (ec == std::errc{} && ptr == end && n > 0) return n;
    }
    const unsigned cores = std::thread::hardware_concurrency();
    return cores == 0 ? 1 : cores;
}

Runtime::Loop::Loop()
    // Run by one thread: Asio then keeps the handlers a thread posts for itself in that thread's own queue.
    : context(1), work(asio::make_work_guard(context)) {}

Runtime::Runtime() {
    const unsigned n = worker_count();
    try {
        loops_.reserve(n);
        for (unsigned i = 0; i < n; ++i) {
            loops_.push_back(std::make_unique<Loop>());
            Loop& loop = *loops_.back();
            loop.thread = std::thread([&loop] { loop.context.run(); });
        }
    } catch (...) {
        // Too many threads asked for (or no memory for them): the ones already running are stopped and
        // joined, so the failure reaches the caller instead of ending the process in std::terminate.
        stop();
        throw;
    }
}

Runtime::~Runtime() {
    // Tasks still running at exit (a search the caller stopped waiting for) must not hold the
    // process: stop every context once the main task is done.
    stop();
    // The other contexts go first: their handlers may hold things that work on the first (the main task's),
    // seldom the other way round.
    while (!loops_.empty()) loops_.pop_back();
}

void Runtime::stop() {
    for (auto& loop : loops_) {
        loop->work.reset();
        loop->context.stop();
    }
    for (auto& loop : loops_) {
        if (loop->thread.joinable()) loop->thread.join();
    }
}

std::vector<asio::any_io_executor> Runtime::loops() const {
    std::vector<asio::any_io_executor> out;
    out.reserve(loops_.size());
    for (const auto& loop : loops_) out.emplace_back(loop->context.get_executor());
    return out;
}

}  // namespace veltrin::app
