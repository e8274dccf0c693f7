/*
 * Suspends a coroutine until a stop signal arrives, and turns signal numbers into text.
 */
#include "net/shutdown_signal.h"

#include <csignal>
#include <string>

#include "net/asio.h"

namespace veltrin::net {

asio::awaitable<int> shutdown_signal() {
    auto executor = co_await asio::this_coro::executor;
    // Local to the coroutine, so its registrations end with the wait and a second signal is not
    // caught here.
    asio::signal_set signals(executor, SIGINT, SIGTERM);
    const int number = co_await signals.async_wait(asio::use_awaitable);
    co_return number;
}

std::string signal_name(int signal) {
    switch (signal) {
        case SIGINT:
            return "SIGINT";
        case SIGTERM:
            return "SIGTERM";
        case SIGHUP:
            return "SIGHUP";
        default:
            return "signal " + std::to_string(signal);
    }
}

}  // namespace veltrin::net
