#pragma once

// Keeps a warning that can repeat many times a second (every failed accept while the process is out of
// descriptors) to one line per interval: the first occurrence is reported at once, those that follow
// within the interval are only counted, and the count is reported with the first occurrence, or by
// report_due(), once the interval has passed. Not thread-safe: one owner reports through it.

#include <chrono>
#include <cstdint>
#include <optional>

namespace veltrin {

class LogThrottle {
public:
    using Clock = std::chrono::steady_clock;

    explicit LogThrottle(Clock::duration interval) : interval_(interval) {}

    // One occurrence at `now`. Nullopt: stay quiet (it is counted). 0: report this one on its own. n > 0:
    // report that it happened n more times since the last line, this one included.
    std::optional<std::uint64_t> occurred(Clock::time_point now);

    // The count not reported yet, when there is one and the interval since the last line has passed
    // (which makes this a line: the count starts again). For a caller whose occurrences have stopped.
    std::optional<std::uint64_t> report_due(Clock::time_point now);

    // The count not reported yet, reported now whatever the time (e.g. when the owner stops).
    std::uint64_t take_unreported();

    bool has_unreported() const { return unreported_ > 0; }

private:
    Clock::duration interval_;
    std::optional<Clock::time_point> last_line_;
    std::uint64_t unreported_ = 0;
};

}  // namespace veltrin
