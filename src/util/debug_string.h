#pragma once

// Text in double quotes the way the program's debug forms show it (error debug forms, lists in log
// lines, paths): quotes and backslashes escaped, \t \r \n \0 as such, other control, format and
// private-use characters and non-blank separators as \u{…}, bytes that are not UTF-8 as \xNN;
// everything else, Chinese included, unchanged.

#include <string>
#include <string_view>
#include <vector>

namespace veltrin {

std::string debug_quote(std::string_view text);

// A list of texts in the same form: ["a", "b"].
std::string debug_list(const std::vector<std::string>& items);

namespace detail {
// True for the code points debug_quote shows as \u{…} (besides \t \r \n \0).
bool shown_escaped(char32_t c);
}  // namespace detail

}  // namespace veltrin
