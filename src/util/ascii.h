#pragma once

// ASCII-only text rules for protocol tokens (header names and values, charset names, log directives),
// where Unicode case and white space must not apply.

#include <cstddef>
#include <string>
#include <string_view>

namespace veltrin::ascii {

constexpr char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// A-Z mapped to a-z, every other byte unchanged. For valid UTF-8 this equals full Unicode lower-casing
// for comparisons against ASCII words such as "true" or "any".
inline std::string lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = lower(c);
    return out;
}

// a-z mapped to A-Z, every other byte unchanged.
inline std::string upper(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return out;
}

// Equal but for ASCII letter case.
constexpr bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

// Blanks and tabs (HTTP's optional white space) removed at both ends.
constexpr std::string_view trim_blanks(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

}  // namespace veltrin::ascii
