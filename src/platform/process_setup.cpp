/*
 * Reads and changes two kinds of process-wide kernel state: signal dispositions and the soft limit
 * on open descriptors.
 */
#include "platform/process_setup.h"

#include <sys/resource.h>

#include <csignal>

namespace veltrin::platform {

void ignore_broken_pipe_signal() {
    struct sigaction action {};
    action.sa_handler = SIG_IGN;
    sigemptyset(&action.sa_mask);
    sigaction(SIGPIPE, &action, nullptr);
}

bool signal_ignored(int signal) {
    struct sigaction current {};
    // With a null new action sigaction only reports the current one; an invalid signal number
    // makes it fail, which gives false.
    return sigaction(signal, nullptr, &current) == 0 && current.sa_handler == SIG_IGN;
}

std::uint64_t raise_open_file_limit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
    if (limit.rlim_cur < limit.rlim_max) {
        // The copy keeps rlim_max as it was. With 1024 soft and 4096 hard, 4096 is requested, and
        // returned if accepted.
        rlimit raised = limit;
        raised.rlim_cur = limit.rlim_max;
        // Some kernels refuse RLIM_INFINITY here (above nr_open); the old limit then stays.
        if (setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
    }
    return limit.rlim_cur == RLIM_INFINITY ? 0 : static_cast<std::uint64_t>(limit.rlim_cur);
}

std::uint64_t open_file_limit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 0;
    return static_cast<std::uint64_t>(limit.rlim_cur);
}

}  // namespace veltrin::platform
