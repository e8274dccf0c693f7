#include "util/time_format.h"

#include <algorithm>
#include <array>
#include <ctime>

namespace veltrin {

std::string rfc3339_utc(std::chrono::system_clock::time_point when) {
    using namespace std::chrono;
    const auto nanos = duration_cast<nanoseconds>(when.time_since_epoch()).count();
    auto seconds = nanos / 1'000'000'000;
    auto fraction = nanos % 1'000'000'000;
    if (fraction < 0) {  // before 1970: floor, so the fraction is always positive
        fraction += 1'000'000'000;
        --seconds;
    }
    std::string out;
    out.reserve(35);
    append_date_time(out, sys_seconds{std::chrono::seconds{seconds}}, "T");
    if (fraction != 0) {
        out += '.';
        if (fraction % 1'000'000 == 0) {
            append_zero_padded(out, static_cast<std::uint64_t>(fraction / 1'000'000), 3);
        } else if (fraction % 1'000 == 0) {
            append_zero_padded(out, static_cast<std::uint64_t>(fraction / 1'000), 6);
        } else {
            append_zero_padded(out, static_cast<std::uint64_t>(fraction), 9);
        }
    }
    out += "+00:00";
    return out;
}

namespace {

// Writes `value` as exactly two digits at `at`.
void put_two(char* at, unsigned value) {
    at[0] = static_cast<char>('0' + value / 10 % 10);
    at[1] = static_cast<char>('0' + value % 10);
}

}  // namespace

void append_date_time(std::string& out, std::chrono::sys_seconds when, std::string_view between) {
    using namespace std::chrono;
    const auto days = floor<std::chrono::days>(when);
    const year_month_day date{days};
    const hh_mm_ss<std::chrono::seconds> time{when - days};
    append_zero_padded(out, static_cast<std::uint64_t>(static_cast<int>(date.year())), 4);
    // Fixed shapes written into place, an append each (this runs for every log line).
    std::array<char, 6> month_day{'-', '0', '0', '-', '0', '0'};
    put_two(&month_day[1], static_cast<unsigned>(date.month()));
    put_two(&month_day[4], static_cast<unsigned>(date.day()));
    out.append(month_day.data(), month_day.size());
    out += between;
    std::array<char, 8> clock{'0', '0', ':', '0', '0', ':', '0', '0'};
    put_two(&clock[0], static_cast<unsigned>(time.hours().count()));
    put_two(&clock[3], static_cast<unsigned>(time.minutes().count()));
    put_two(&clock[6], static_cast<unsigned>(time.seconds().count()));
    out.append(clock.data(), clock.size());
}

void append_zero_padded(std::string& out, std::uint64_t value, int width) {
    std::array<char, 20> digits{};
    char* const end = digits.data() + digits.size();
    char* first = end;
    do {
        *--first = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    const auto count = static_cast<std::size_t>(end - first);
    const auto wanted = static_cast<std::size_t>(std::max(width, 0));
    if (wanted > count) out.append(wanted - count, '0');
    out.append(first, count);
}

std::string local_time_for_prompt(std::chrono::system_clock::time_point when) {
    const std::time_t t = std::chrono::system_clock::to_time_t(when);
    std::tm local{};
    localtime_r(&t, &local);
    // The C library's strftime uses the "C" locale unless the program calls setlocale, which it never
    // does; so %A is the English day name.
    std::array<char, 64> buffer{};
    const std::size_t size = std::strftime(buffer.data(), buffer.size(), "%Y-%m-%d %H:%M:%S %A", &local);
    return std::string(buffer.data(), size);
}

}  // namespace veltrin
