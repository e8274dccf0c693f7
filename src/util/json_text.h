#pragma once

// The one way the program writes JSON: answers, events, request bodies and the configuration file.
// Text is UTF-8 with non-ASCII characters unescaped; control characters become \u00xx (lower case);
// "/" and 0x7F stay as they are. Keys come out in the order of the value (ordered_json: insertion order,
// json: ascending byte order). Floats are written in the shortest round-trip form with a bare exponent
// (1e-7, 1.2345678901234568e20, 100.0), never the library's "1e-07"; non-finite floats as null.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <tl/expected.hpp>

namespace veltrin::json_text {

// One line, no spaces. Invalid UTF-8 in a string is replaced by U+FFFD.
std::string compact(const nlohmann::json& value);
std::string compact(const nlohmann::ordered_json& value);

// Appends `text` as a JSON string, quotes included, exactly as compact() writes strings: for records of a
// fixed shape written on a hot path without building a tree first.
void append_string(std::string& out, std::string_view text);
// Appends `value` as a JSON number.
void append_number(std::string& out, std::uint64_t value);

// Two-space indentation, "key": value, [] and {} when empty. Invalid UTF-8 is replaced by U+FFFD.
std::string pretty(const nlohmann::ordered_json& value);

// As pretty(), but a string that is not valid UTF-8 fails the whole write; the error reads as a sentence
// ("invalid UTF-8 byte at index 2: 0xFF").
tl::expected<std::string, std::string> pretty_strict(const nlohmann::ordered_json& value);

// Shortest round-trip digits of a double laid out the way the Ryu "pretty" formatter does (1.5, 100.0,
// 1e30, 1.5e-7, -0.0); NaN and infinities as "NaN", "inf", "-inf" (callers writing JSON use null).
std::string format_float(double value);

}  // namespace veltrin::json_text
