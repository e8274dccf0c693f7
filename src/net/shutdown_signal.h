#pragma once

// Waiting for the process to be asked to stop.

#include <string>
#include <string_view>

#include "net/awaitable.h"

namespace veltrin::net {

// Completes with the signal number when the process receives SIGINT (Ctrl+C) or SIGTERM. Throws
// boost::system::system_error when the handlers cannot be installed. The handlers stay installed only
// while the wait runs.
asio::awaitable<int> shutdown_signal();

// "SIGINT", "SIGTERM", "SIGHUP", or "signal N".
std::string signal_name(int signal);

}  // namespace veltrin::net
