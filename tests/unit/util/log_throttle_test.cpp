/*
 * Plays timed sequences against a throttle that lets one log line through per interval and counts
 * what it holds back. Every step passes in its own time, so the test needs no sleeping.
 * Occurrences, due checks and takes share one count and one interval, which is why the order of
 * steps within a case matters.
 */
#include "util/log_throttle.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace veltrin {
namespace {

using std::chrono::milliseconds;

// What the owner would write, one word per step: "line" (this occurrence on its own), "+n" (n more times),
// "-" (nothing).
std::string step(std::optional<std::uint64_t> report) {
    if (!report) return "-";
    return *report == 0 ? "line" : "+" + std::to_string(*report);
}

TEST(LogThrottle, OneLinePerIntervalWithTheCountOfWhatWasHeldBack) {
    // Due asks for a pending count without a new occurrence; Take empties the count whatever the
    // time.
    enum Kind { Occurred, Due, Take };
    struct Step {
        Kind kind;
        int at_ms;
        std::string expected;
    };
    // A reported count includes the occurrence that triggers it: those at 50, 100 and 999 ms are
    // held back, and the one at 1000 ms makes +4. A report from Due starts a new interval as well,
    // so after one at 1500 ms, 1600 is held and 2500 gives +2.
    const struct {
        const char* name;
        std::vector<Step> steps;
    } cases[] = {
        {"the first occurrence is reported at once",  //
         {{Occurred, 0, "line"}}},
        {"a burst: one line, then the count with the first occurrence a second later",
         {{Occurred, 0, "line"},
          {Occurred, 50, "-"},
          {Occurred, 100, "-"},
          {Occurred, 999, "-"},
          {Occurred, 1000, "+4"},
          {Occurred, 1050, "-"},
          {Occurred, 2050, "+2"}}},
        {"occurrences a second or more apart are each reported on their own",
         {{Occurred, 0, "line"}, {Occurred, 1000, "line"}, {Occurred, 5000, "line"}}},
        {"a count is never due before the interval, and only once",
         {{Occurred, 0, "line"},
          {Occurred, 10, "-"},
          {Due, 500, "-"},
          {Due, 1010, "+1"},
          {Due, 3000, "-"},
          {Occurred, 3000, "line"}}},
        {"a due count is a line: the next occurrence within the interval is held back",
         {{Occurred, 0, "line"},
          {Occurred, 10, "-"},
          {Due, 1500, "+1"},
          {Occurred, 1600, "-"},
          {Occurred, 2500, "+2"}}},
        {"nothing held back, nothing due",  //
         {{Due, 0, "-"}, {Occurred, 0, "line"}, {Due, 5000, "-"}}},
        {"what is held back can be taken at any time",
         {{Occurred, 0, "line"},
          {Occurred, 1, "-"},
          {Occurred, 2, "-"},
          {Take, 3, "+2"},
          {Take, 4, "+0"},
          {Occurred, 5, "-"}}},
    };
    for (const auto& c : cases) {
        LogThrottle throttle(std::chrono::seconds(1));
        // The start lies an hour past the clock's epoch, so a step at 0 ms is not the zero time
        // point.
        const LogThrottle::Clock::time_point start{std::chrono::hours(1)};
        std::vector<std::string> seen;
        std::vector<std::string> expected;
        for (const auto& s : c.steps) {
            const auto now = start + milliseconds(s.at_ms);
            expected.push_back(s.expected);
            switch (s.kind) {
                case Occurred:
                    seen.push_back(step(throttle.occurred(now)));
                    break;
                case Due:
                    seen.push_back(step(throttle.report_due(now)));
                    break;
                case Take:
                    // Take returns a plain number, so an empty count shows as +0 and not as a
                    // dash. Taking does not open the interval: an occurrence at 5 ms is still held
                    // back.
                    seen.push_back("+" + std::to_string(throttle.take_unreported()));
                    break;
            }
        }
        EXPECT_EQ(seen, expected) << c.name;
    }
}

}  // namespace
}  // namespace veltrin
