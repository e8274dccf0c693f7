/*
 * Turns clock times into text. rfc3339_utc() splits off the fraction of a second, leaves the date
 * and time of day to date_time(), then adds the fraction and the offset. local_time_for_prompt()
 * goes through the C library instead, which applies the machine's time zone.
 */
#include "util/time_format.h"

#include <fmt/format.h>

#include <array>
#include <ctime>

namespace veltrin {

std::string rfc3339_utc(std::chrono::system_clock::time_point when) {
    using namespace std::chrono;
    const auto since_epoch = duration_cast<nanoseconds>(when.time_since_epoch());
    // floor: before 1970 the fraction stays positive.
    const auto whole = floor<seconds>(since_epoch);
    // 1.5 s before 1970 gives whole = -2 s and fraction = 500'000'000, printed as ".500".
    const auto fraction = (since_epoch - whole).count();
    std::string out = date_time(sys_seconds{whole}, "T");
    if (fraction % 1'000'000 == 0) {
        if (fraction != 0) out += fmt::format(".{:03}", fraction / 1'000'000);
    } else if (fraction % 1'000 == 0) {
        out += fmt::format(".{:06}", fraction / 1'000);
    } else {
        out += fmt::format(".{:09}", fraction);
    }
    out += "+00:00";
    return out;
}

std::string date_time(std::chrono::sys_seconds when, std::string_view between) {
    using namespace std::chrono;
    const auto day = floor<days>(when);
    const year_month_day date{day};
    // Flooring to the day keeps this between 0 and 86399 s: one second before 1970 is day -1 at
    // 23:59:59.
    const hh_mm_ss<seconds> time{when - day};
    return fmt::format("{:04}-{:02}-{:02}{}{:02}:{:02}:{:02}", static_cast<int>(date.year()),
                       static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()), between,
                       time.hours().count(), time.minutes().count(), time.seconds().count());
}

std::string local_time_for_prompt(std::chrono::system_clock::time_point when) {
    const std::time_t t = std::chrono::system_clock::to_time_t(when);
    std::tm local{};
    localtime_r(&t, &local);
    // The C library's strftime uses the "C" locale unless the program calls setlocale, which it never
    // does; so %A is the English day name.
    std::array<char, 64> buffer{};
    const std::size_t size = std::strftime(buffer.data(), buffer.size(), "%Y-%m-%d %H:%M:%S %A", &local);
    // strftime returns the length without the terminating NUL, or 0 if the text does not fit,
    // which gives an empty string.
    return std::string(buffer.data(), size);
}

}  // namespace veltrin
