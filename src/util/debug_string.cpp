/*
 * Builds quoted, printable forms of text for logs and error messages. debug_quote steps through
 * the bytes one code point at a time, asks shown_escaped about those without a short escape of
 * their own, and debug_list joins such quoted forms in brackets.
 */
#include "util/debug_string.h"

#include <fmt/format.h>

#include "util/utf8.h"

namespace veltrin {
namespace detail {

bool shown_escaped(char32_t c) {
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return true;
    // The plain space must be let through before the white-space test below, which would otherwise
    // escape it.
    if (c == 0x20) return false;
    if (utf8::is_white_space(c)) return true;
    if (c == 0xAD || (c >= 0x600 && c <= 0x605) || c == 0x61C || c == 0x6DD || c == 0x70F || c == 0x180E) {
        return true;
    }
    // Zero-width characters, direction marks and other invisible format characters, which would
    // hide in the output or reorder it.
    if ((c >= 0x200B && c <= 0x200F) || (c >= 0x202A && c <= 0x202E) || (c >= 0x2060 && c <= 0x2064) ||
        (c >= 0x2066 && c <= 0x206F)) {
        return true;
    }
    return c == 0xFEFF || (c >= 0xFFF9 && c <= 0xFFFB) || (c >= 0xE000 && c <= 0xF8FF) || c >= 0xF0000;
}

}  // namespace detail

std::string debug_quote(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    out.push_back('"');
    std::size_t pos = 0;
    while (pos < text.size()) {
        const std::size_t length = utf8::valid_length_at(text, pos);
        // A length of 0 means no valid sequence starts here. One byte is shown and passed, so the
        // scan resumes at the very next byte: a lone 0xFF gives \xFF.
        if (length == 0) {
            out += fmt::format("\\x{:02X}", static_cast<unsigned char>(text[pos]));
            ++pos;
            continue;
        }
        std::size_t decoded_length = 0;
        const char32_t c = utf8::decode_at(text, pos, decoded_length);
        switch (c) {
            case U'\0':
                out += "\\0";
                break;
            case U'\t':
                out += "\\t";
                break;
            case U'\r':
                out += "\\r";
                break;
            case U'\n':
                out += "\\n";
                break;
            case U'\\':
                out += "\\\\";
                break;
            case U'"':
                out += "\\\"";
                break;
            default:
                if (detail::shown_escaped(c)) {
                    out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(c));
                } else {
                    out.append(text.substr(pos, length));
                }
        }
        pos += length;
    }
    out.push_back('"');
    return out;
}

std::string debug_list(const std::vector<std::string>& items) {
    std::string out = "[";
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i > 0) out += ", ";
        out += debug_quote(items[i]);
    }
    return out + "]";
}

}  // namespace veltrin
