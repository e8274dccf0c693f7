/*
 * Shortens strings by byte count and copies those within the limit unchanged; the ellipsis and
 * size note are added on top, so a shortened result can exceed the limit.
 */
#include "util/log_clip.h"

#include <fmt/format.h>

#include "util/utf8.h"

namespace veltrin {

std::string clip_for_log(std::string_view text, std::size_t limit) {
    if (text.size() <= limit) return std::string(text);
    return fmt::format("{}…({} bytes)", utf8::truncate_on_boundary(text, limit), text.size());
}

std::string session_id_for_log(std::string_view session_id) {
    constexpr std::size_t SHOWN = 8;
    if (session_id.size() <= SHOWN) return std::string(session_id);
    return std::string(session_id.substr(0, SHOWN)) + "…";
}

}  // namespace veltrin
