#include "net/framing.h"

#include <cctype>

namespace veltrin::net {
namespace {

bool is_space(char c) { return c == ' ' || c == '\t'; }

std::string_view trimmed(std::string_view text) {
    while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
    return text;
}

bool equals_ignoring_case(std::string_view text, std::string_view lower) {
    if (text.size() != lower.size()) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(text[i])) != lower[i]) return false;
    }
    return true;
}

}  // namespace

bool transfer_encoding_acceptable(std::span<const std::string_view> transfer_encodings,
                                  bool has_content_length, unsigned version) {
    if (transfer_encodings.empty()) return true;
    if (version < 11 || has_content_length) return false;
    // Empty list elements (", chunked") are allowed by the list syntax and skipped.
    std::size_t codings = 0;
    bool only_chunked = true;
    for (std::string_view value : transfer_encodings) {
        for (;;) {
            const auto comma = value.find(',');
            const std::string_view element = trimmed(value.substr(0, comma));
            if (!element.empty()) {
                ++codings;
                only_chunked = only_chunked && equals_ignoring_case(element, "chunked");
            }
            if (comma == std::string_view::npos) break;
            value.remove_prefix(comma + 1);
        }
    }
    return codings == 1 && only_chunked;
}

}  // namespace veltrin::net
