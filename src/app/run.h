#pragma once

namespace veltrin::app {

// The whole process: runtime, logging, command line, configuration, the chosen mode.
// Returns the exit status: 0 normal end, 1 an error (after "Error: <debug form>" on stderr),
// 2 a usage error, 101 when the runtime or the logger cannot be set up.
int run(int argc, char** argv);

}  // namespace veltrin::app
