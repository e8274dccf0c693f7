/*
 * Splits every field value at its commas and keeps two facts across all of them: how many codings
 * were named and whether each was chunked.
 */
#include "net/framing.h"

#include "util/ascii.h"

namespace veltrin::net {

bool transfer_encoding_acceptable(std::span<const std::string_view> transfer_encodings,
                                  bool has_content_length, unsigned version) {
    if (transfer_encodings.empty()) return true;
    if (version < 11 || has_content_length) return false;
    // Empty list elements (", chunked") are allowed by the list syntax and skipped.
    std::size_t codings = 0;
    bool only_chunked = true;
    for (std::string_view value : transfer_encodings) {
        // "gzip, chunked" takes two passes: gzip clears only_chunked, chunked raises codings to 2,
        // and the request is refused.
        for (;;) {
            const auto comma = value.find(',');
            const std::string_view element = ascii::trim_blanks(value.substr(0, comma));
            if (!element.empty()) {
                ++codings;
                only_chunked = only_chunked && ascii::iequals(element, "chunked");
            }
            if (comma == std::string_view::npos) break;
            value.remove_prefix(comma + 1);
        }
    }
    // The count also refuses a list of nothing but empty elements, such as ",", where only_chunked
    // is still true.
    return codings == 1 && only_chunked;
}

}  // namespace veltrin::net
