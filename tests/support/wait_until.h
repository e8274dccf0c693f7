#pragma once

// Waiting for a condition that no event announces to the test (a count kept by the server's threads, a
// descriptor closed by a library): it is checked again and again until it holds, and the wait ends
// there, or at the deadline. The answer is the condition's last value, for the test to assert on. Never a
// way to let time pass: a test that needs an order waits for the state that proves it.

#include <chrono>
#include <thread>

#include "net/asio.h"

namespace veltrin::testing {

inline constexpr std::chrono::milliseconds DEFAULT_WAIT{10000};
// Short enough to end a wait soon after the condition holds, long enough to leave the machine to others.
inline constexpr std::chrono::milliseconds RECHECK_EVERY{1};

// From a test's own thread.
template <typename Predicate>
bool wait_until(Predicate&& done, std::chrono::milliseconds deadline = DEFAULT_WAIT) {
    const auto until = std::chrono::steady_clock::now() + deadline;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= until) return done();
        std::this_thread::sleep_for(RECHECK_EVERY);
    }
    return true;
}

// From a coroutine: the thread stays free for the tasks the condition waits on.
template <typename Predicate>
asio::awaitable<bool> co_wait_until(Predicate done, std::chrono::milliseconds deadline = DEFAULT_WAIT) {
    const auto until = std::chrono::steady_clock::now() + deadline;
    asio::steady_timer timer(co_await asio::this_coro::executor);
    while (!done()) {
        if (std::chrono::steady_clock::now() >= until) co_return done();
        timer.expires_after(RECHECK_EVERY);
        co_await timer.async_wait(asio::use_awaitable);
    }
    co_return true;
}

}  // namespace veltrin::testing
