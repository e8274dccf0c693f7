#include "util/log_clip.h"

#include <fmt/format.h>

namespace veltrin {

std::string clip_for_log(std::string_view text, std::size_t limit) {
    if (text.size() <= limit) return std::string(text);
    std::size_t end = limit;
    // Back off to the start of a UTF-8 sequence, so that the cut never splits a character.
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    return fmt::format("{}…({} bytes)", text.substr(0, end), text.size());
}

std::string session_id_for_log(std::string_view session_id) {
    constexpr std::size_t SHOWN = 8;
    if (session_id.size() <= SHOWN) return std::string(session_id);
    return std::string(session_id.substr(0, SHOWN)) + "…";
}

}  // namespace veltrin
