/*
 * Wraps getpid and a kill with signal 0, which checks for a process without sending it anything.
 */
#include "platform/process.h"

#include <signal.h>  // NOLINT(modernize-deprecated-headers): POSIX kill() is declared here
#include <unistd.h>

#include <cerrno>
#include <limits>

namespace veltrin::platform {

std::uint32_t current_process_id() { return static_cast<std::uint32_t>(::getpid()); }

bool process_alive(std::uint32_t pid) {
    if (pid == 0 || pid > static_cast<std::uint32_t>(std::numeric_limits<pid_t>::max())) return false;
    if (::kill(static_cast<pid_t>(pid), 0) == 0) return true;
    // Other errors, such as ESRCH for an id nobody holds, mean not alive.
    return errno == EPERM;
}

}  // namespace veltrin::platform
