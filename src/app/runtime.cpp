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

Runtime::Runtime() : context_(static_cast<int>(worker_count())), work_(asio::make_work_guard(context_)) {
    const unsigned n = worker_count();
    workers_.reserve(n);
    for (unsigned i = 0; i < n; ++i) {
        workers_.emplace_back([this] { context_.run(); });
    }
}

Runtime::~Runtime() {
    work_.reset();
    // Tasks still running at exit (a search the caller stopped waiting for) must not hold the
    // process: stop the context once the main task is done.
    context_.stop();
    for (auto& t : workers_) t.join();
}

}  // namespace veltrin::app
