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

void append_date_time(std::string& out, std::chrono::sys_seconds when, std::string_view between) {
    using namespace std::chrono;
    const auto days = floor<std::chrono::days>(when);
    const year_month_day date{days};
    const hh_mm_ss<std::chrono::seconds> time{when - days};
    append_zero_padded(out, static_cast<std::uint64_t>(static_cast<int>(date.year())), 4);
    out += '-';
    append_zero_padded(out, static_cast<unsigned>(date.month()), 2);
    out += '-';
    append_zero_padded(out, static_cast<unsigned>(date.day()), 2);
    out += between;
    append_zero_padded(out, static_cast<std::uint64_t>(time.hours().count()), 2);
    out += ':';
    append_zero_padded(out, static_cast<std::uint64_t>(time.minutes().count()), 2);
    out += ':';
    append_zero_padded(out, static_cast<std::uint64_t>(time.seconds().count()), 2);
}

void append_zero_padded(std::string& out, std::uint64_t value, int width) {
    std::array<char, 20> digits{};
    std::size_t count = 0;
    do {
        digits[count++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    for (auto pad = static_cast<std::size_t>(std::max(width, 0)); pad > count; --pad) out += '0';
    while (count > 0) out += digits[--count];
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
