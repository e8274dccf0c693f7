#include "engine/content_filter.h"

#include "util/utf8.h"

namespace veltrin {

namespace detail {

namespace {

// Length of the tag "<think>" / "<thinking>" (or the closing forms when `closing`) at `pos`, 0 if none.
std::size_t tag_length_at(std::string_view text, std::size_t pos, bool closing) {
    const std::string_view stem = closing ? "</think" : "<think";
    if (text.compare(pos, stem.size(), stem) != 0) return 0;
    const std::size_t after = pos + stem.size();
    if (text.compare(after, 1, ">") == 0) return stem.size() + 1;
    if (text.compare(after, 4, "ing>") == 0) return stem.size() + 4;
    return 0;
}

// The first tag at or after `from`: its position and length, or npos.
std::size_t find_tag(std::string_view text, std::size_t from, bool closing, std::size_t& length) {
    const std::string_view stem = closing ? "</think" : "<think";
    for (std::size_t pos = text.find(stem, from); pos != std::string_view::npos;
         pos = text.find(stem, pos + 1)) {
        length = tag_length_at(text, pos, closing);
        if (length != 0) return pos;
    }
    return std::string_view::npos;
}

}  // namespace

std::string remove_thinking_blocks(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t copied = 0;
    std::size_t from = 0;
    while (true) {
        std::size_t open_length = 0;
        const std::size_t open = find_tag(text, from, false, open_length);
        if (open == std::string_view::npos) break;
        std::size_t close_length = 0;
        const std::size_t close = find_tag(text, open + open_length, true, close_length);
        // No closing tag after this opening tag means none after any later one either: stop here, so
        // that a long run of unclosed tags costs one scan, not one scan per tag.
        if (close == std::string_view::npos) break;
        out.append(text.substr(copied, open - copied));
        copied = close + close_length;
        from = copied;
    }
    out.append(text.substr(copied));
    return out;
}

std::string collapse_blank_lines(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t copied = 0;
    std::size_t pos = text.find('\n');
    while (pos != std::string_view::npos) {
        // The longest white-space run after this line feed; the match ends at the run's last line feed.
        std::size_t run_end = pos + 1;
        std::size_t last_feed = std::string_view::npos;
        while (run_end < text.size()) {
            std::size_t length = 0;
            const char32_t c = utf8::decode_at(text, run_end, length);
            if (!utf8::is_white_space(c)) break;
            if (c == U'\n') last_feed = run_end;
            run_end += length;
        }
        if (last_feed == std::string_view::npos) {
            // No line feed in the run, hence none before its end: resume after it.
            pos = text.find('\n', run_end);
            continue;
        }
        out.append(text.substr(copied, pos - copied));
        out.append("\n\n");
        copied = last_feed + 1;
        pos = text.find('\n', copied);
    }
    out.append(text.substr(copied));
    return out;
}

}  // namespace detail

std::string filter_thinking_content(std::string_view text) {
    const std::string without_blocks = detail::remove_thinking_blocks(text);
    const std::string collapsed = detail::collapse_blank_lines(without_blocks);
    return std::string(utf8::trim(collapsed));
}

}  // namespace veltrin
