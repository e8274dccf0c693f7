#pragma once

// Splits a process's standard error (written with NO_COLOR set) into log records, checking the
// line shape "YYYY-MM-DD  HH:MM:SS.xx LEVEL message" on the way.

#include <string>
#include <string_view>
#include <vector>

namespace veltrin::testing {

struct LogLine {
    std::string timestamp;  // "2025-06-01  14:03:07.12"
    std::string level;      // "INFO", "WARN", … (without the alignment blank)
    std::string message;
};

// The lines of `text` without their line feeds; a last line without one is kept.
std::vector<std::string> split_lines(std::string_view text);

// Lines that are not log lines (e.g. the final "Error: …" line) are returned in `other`.
struct ParsedLog {
    std::vector<LogLine> lines;
    std::vector<std::string> other;
};

ParsedLog parse_log(std::string_view stderr_text);

// The messages of the lines at `level`, in order.
std::vector<std::string> messages_at(const ParsedLog& log, std::string_view level);

}  // namespace veltrin::testing
