#pragma once

// The name of a stop signal, for the shutdown log line.

#include <string>

namespace veltrin::net {

// "SIGINT", "SIGTERM", "SIGHUP", or "signal N".
std::string signal_name(int signal);

}  // namespace veltrin::net
