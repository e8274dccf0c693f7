/*
 * Decides from the time of the last reported line and a count of quiet occurrences whether a
 * repeat is due for reporting.
 */
#include "util/log_throttle.h"

namespace veltrin {

std::optional<std::uint64_t> LogThrottle::occurred(Clock::time_point now) {
    if (last_line_ && now - *last_line_ < interval_) {
        ++unreported_;
        return std::nullopt;
    }
    last_line_ = now;
    // After three quiet occurrences, the next one due returns 4, itself included.
    const std::uint64_t count = unreported_ == 0 ? 0 : unreported_ + 1;
    unreported_ = 0;
    return count;
}

std::optional<std::uint64_t> LogThrottle::report_due(Clock::time_point now) {
    if (unreported_ == 0 || (last_line_ && now - *last_line_ < interval_)) return std::nullopt;
    last_line_ = now;
    return take_unreported();
}

std::uint64_t LogThrottle::take_unreported() {
    const std::uint64_t count = unreported_;
    unreported_ = 0;
    return count;
}

}  // namespace veltrin
