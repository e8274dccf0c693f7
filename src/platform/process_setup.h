#pragma once

// Process-wide settings made once, first thing at start-up, before any thread or descriptor exists.

#include <cstdint>

namespace veltrin::platform {

// A reader that went away (a closed standard output or standard error pipe, a provider socket) must
// surface as a failed write (EPIPE), never end the process: SIGPIPE is ignored for the whole process.
void ignore_broken_pipe_signal();

// True when `signal` is ignored (SIG_IGN), as an ignored disposition inherited through exec leaves it:
// nohup starts its command with SIGHUP ignored.
bool signal_ignored(int signal);

// Raises the soft limit of open files to the hard limit: a multi-dimensional search opens one connection
// per sub-query, and 1024 is a common default. Returns the soft limit in force afterwards (0 when unknown).
std::uint64_t raise_open_file_limit();

// The soft limit of open files in force (0 when unknown or unlimited).
std::uint64_t open_file_limit();

}  // namespace veltrin::platform
