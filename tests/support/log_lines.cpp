/*
 * Turns captured standard error into records: parse_log cuts the text with split_lines, matches
 * each line against one pattern and sorts it into lines or other, and messages_at then picks
 * messages by level.
 */
#include "support/log_lines.h"

#include <regex>

namespace veltrin::testing {

std::vector<std::string> split_lines(std::string_view text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        auto nl = text.find('\n', start);
        if (nl == std::string_view::npos) nl = text.size();
        lines.emplace_back(text.substr(start, nl - start));
        // For "a\n\nb" start runs 0, 2, 3, 5: the blank line is kept as an empty string.
        start = nl + 1;
    }
    return lines;
}

ParsedLog parse_log(std::string_view text) {
    static const std::regex shape(
        R"(^(\d{4}-\d{2}-\d{2}  \d{2}:\d{2}:\d{2}\.\d{2}) (TRACE|DEBUG| INFO| WARN|ERROR) (.*)$)");
    ParsedLog out;
    for (const std::string& line : split_lines(text)) {
        std::smatch m;
        if (std::regex_match(line, m, shape)) {
            std::string level = m[2].str();
            // " INFO" is stored as "INFO", the form messages_at compares with.
            if (level.front() == ' ') level.erase(0, 1);
            out.lines.push_back({m[1].str(), level, m[3].str()});
        } else {
            out.other.push_back(line);
        }
    }
    return out;
}

std::vector<std::string> messages_at(const ParsedLog& log, std::string_view level) {
    std::vector<std::string> out;
    for (const auto& l : log.lines) {
        if (l.level == level) out.push_back(l.message);
    }
    return out;
}

}  // namespace veltrin::testing
