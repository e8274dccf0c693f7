/*
 * Checks the text made from fixed time points, as RFC 3339 in UTC and as a local date, time and
 * weekday. The UTC cases add offsets to one base second, so only the fraction varies between them.
 * The local case changes the process-wide TZ variable and calls tzset() after each change so the C
 * library rereads it.
 */
#include "util/time_format.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

namespace veltrin {
namespace {

using std::chrono::system_clock;

TEST(Rfc3339Utc, ShowsTheFewestExactFractionDigits) {
    const auto base = system_clock::time_point{std::chrono::seconds(1748757787)};  // 2025-06-01 06:03:07
    struct {
        std::chrono::nanoseconds offset;
        const char* expected;
    } cases[] = {
        {std::chrono::nanoseconds(0), "2025-06-01T06:03:07+00:00"},
        {std::chrono::milliseconds(120), "2025-06-01T06:03:07.120+00:00"},
        {std::chrono::milliseconds(5), "2025-06-01T06:03:07.005+00:00"},
        {std::chrono::microseconds(1), "2025-06-01T06:03:07.000001+00:00"},
        {std::chrono::microseconds(123450), "2025-06-01T06:03:07.123450+00:00"},
        {std::chrono::nanoseconds(1), "2025-06-01T06:03:07.000000001+00:00"},
        {std::chrono::nanoseconds(999999999), "2025-06-01T06:03:07.999999999+00:00"},
    };
    for (const auto& c : cases) {
        // Fractions grow in groups of three digits, so 123450 microseconds gives .123450, not
        // .12345. The cast is needed because the clock's tick is implementation-defined.
        EXPECT_EQ(rfc3339_utc(base + std::chrono::duration_cast<system_clock::duration>(c.offset)),
                  c.expected);
    }
    EXPECT_EQ(rfc3339_utc(system_clock::time_point{}), "1970-01-01T00:00:00+00:00");
    EXPECT_EQ(rfc3339_utc(system_clock::time_point{std::chrono::seconds(951782400)}),
              "2000-02-29T00:00:00+00:00");
}

TEST(LocalTimeForPrompt, UsesEnglishDayNamesInTheLocalZone) {
    // The zone is fixed for this process so the expected text does not depend on the machine.
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    const auto when = system_clock::time_point{std::chrono::seconds(1738332309)};
    EXPECT_EQ(local_time_for_prompt(when), "2025-01-31 14:05:09 Friday");
    ::setenv("TZ", "CST-8", 1);
    ::tzset();
    // POSIX TZ offsets count west as positive, so CST-8 is eight hours ahead of UTC and 14:05
    // becomes 22:05.
    EXPECT_EQ(local_time_for_prompt(when), "2025-01-31 22:05:09 Friday");
    ::setenv("TZ", "UTC", 1);
    ::tzset();
}

}  // namespace
}  // namespace veltrin
