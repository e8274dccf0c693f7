#pragma once

// Runs a coroutine to completion on a private io_context and returns its value. Two threads by
// default, so that code resuming on another worker is exercised the way the server runs it.

#include <thread>
#include <vector>

#include "net/asio.h"

namespace veltrin::testing {

template <typename T>
T run_blocking(asio::awaitable<T> task, unsigned threads = 2) {
    asio::io_context context;
    auto future = asio::co_spawn(context, std::move(task), asio::use_future);
    std::vector<std::thread> extra;
    for (unsigned i = 1; i < threads; ++i) extra.emplace_back([&] { context.run(); });
    context.run();
    for (auto& t : extra) t.join();
    return future.get();
}

}  // namespace veltrin::testing
