#pragma once

// The clock formats the system shows: RFC 3339 in UTC for clients, the log's clock, and the local time that
// the system prompt receives.

#include <chrono>
#include <string>
#include <string_view>

namespace veltrin {

// "2025-06-01T06:03:07.120+00:00": UTC, the offset always "+00:00". Fractional seconds appear only when
// they are not zero, with 3, 6 or 9 digits, the fewest that represent them exactly.
std::string rfc3339_utc(std::chrono::system_clock::time_point when);

// "YYYY-MM-DD{between}HH:MM:SS" for `when` read as UTC (shift it first for another fixed offset).
std::string date_time(std::chrono::sys_seconds when, std::string_view between);

// "%Y-%m-%d %H:%M:%S %A" in the machine's local time zone with English day names, e.g.
// "2025-01-31 14:05:09 Friday". Thread-safe (localtime_r, no locale change).
std::string local_time_for_prompt(std::chrono::system_clock::time_point when);

}  // namespace veltrin
