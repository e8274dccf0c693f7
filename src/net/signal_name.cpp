/*
 * Turns a signal number into text; a number without its own case keeps its digits, so 10 gives
 * "signal 10".
 */
#include "net/signal_name.h"

#include <csignal>
#include <string>

namespace veltrin::net {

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
