#pragma once

// Process identity and liveness.

#include <cstdint>

namespace veltrin::platform {

std::uint32_t current_process_id();

// True when a process with this id exists, whoever owns it (kill(pid, 0) succeeds or is refused for
// lack of permission). Ids that cannot name a single process (0, or above the largest pid_t, which
// kill() would read as a process group) are never alive.
bool process_alive(std::uint32_t pid);

}  // namespace veltrin::platform
