#pragma once

// Cleaning of model answers: reasoning blocks removed, runs of blank lines collapsed, ends trimmed.

#include <string>
#include <string_view>

namespace veltrin {

// 1. Removes every "<think>" or "<thinking>" block up to the nearest "</think>" or "</thinking>"
//    (tags may be mixed, case-sensitive, scanned left to right without overlaps; an opening tag without
//    a closing one stays).
// 2. Replaces every line feed, Unicode white-space run, line feed (the longest such run) by two line feeds.
// 3. Trims Unicode white space at both ends.
// Linear time in the input size. Never fails; invalid UTF-8 bytes are kept as they are.
std::string filter_thinking_content(std::string_view text);

namespace detail {
std::string remove_thinking_blocks(std::string_view text);
std::string collapse_blank_lines(std::string_view text);
}  // namespace detail

}  // namespace veltrin
