#pragma once

// The process-wide logger: one line per event on standard error, in the fixed format
// "YYYY-MM-DD  HH:MM:SS.xx LEVEL message" at UTC+8, coloured unless NO_COLOR is non-empty.
// Safe to call from any thread; a line is written with a single write so lines never interleave.

#include <fmt/format.h>

#include <chrono>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

namespace veltrin::log {

enum class Level { Trace = 0, Debug = 1, Info = 2, Warn = 3, Error = 4, Off = 5 };

// The most verbose level that is written. Set once by init(); reads are relaxed atomics.
Level threshold();
// Reads the filter from VELTRIN_LOG and colours from NO_COLOR. Returns false if the logger could not be
// installed (it cannot fail today, but start-up treats a false as fatal).
bool init();
// For tests: replace the filter and colour choice.
void configure(Level threshold, bool colour);

inline bool enabled(Level level) { return level >= threshold(); }

void write(Level level, std::string_view message);

template <typename... Args>
void trace(fmt::format_string<Args...> f, Args&&... args) {
    if (enabled(Level::Trace)) write(Level::Trace, fmt::format(f, std::forward<Args>(args)...));
}
template <typename... Args>
void debug(fmt::format_string<Args...> f, Args&&... args) {
    if (enabled(Level::Debug)) write(Level::Debug, fmt::format(f, std::forward<Args>(args)...));
}
template <typename... Args>
void info(fmt::format_string<Args...> f, Args&&... args) {
    if (enabled(Level::Info)) write(Level::Info, fmt::format(f, std::forward<Args>(args)...));
}
template <typename... Args>
void warn(fmt::format_string<Args...> f, Args&&... args) {
    if (enabled(Level::Warn)) write(Level::Warn, fmt::format(f, std::forward<Args>(args)...));
}
template <typename... Args>
void error(fmt::format_string<Args...> f, Args&&... args) {
    if (enabled(Level::Error)) write(Level::Error, fmt::format(f, std::forward<Args>(args)...));
}

// A background task that ended with an exception: "{task}异常结束: {what}" at ERROR ("{task}异常结束" when
// the exception carries no text). Nothing for a task that ended normally (a null `failure`).
void task_failure(std::string_view task, const std::exception_ptr& failure);

namespace detail {
// "%Y-%m-%d  %H:%M:%S.xx" at UTC+8, the third fractional digit dropped (never rounded).
std::string format_timestamp(std::chrono::system_clock::time_point when);
// Directive syntax: "info", "warn,veltrin=debug", "veltrin=trace", "off". nullopt when it does not parse.
std::optional<Level> parse_filter(std::string_view directives);
// The message as it is written: values from outside (queries, provider bodies, answers) end up in log
// lines, and a line feed or an escape sequence among them would forge further lines or drive the reader's
// terminal. Control characters other than tab (C0, DEL, C1) are shown as \n, \r or \u{1b}, so one event
// stays one line; every other byte is kept as it is.
std::string escape_controls(std::string_view message);
// The whole line without its line feed; the message passes through escape_controls.
std::string format_line(std::chrono::system_clock::time_point when, Level level, std::string_view message,
                        bool colour);
}  // namespace detail

}  // namespace veltrin::log
