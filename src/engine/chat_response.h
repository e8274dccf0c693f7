#pragma once

// The chat-completions answer as the engine reads it, non-streamed or as one streamed chunk: only the
// first choice's message or delta content. Both paths read with the same strict rules, so a chunk that
// would not decode as a response (no "choices", a "message" without "content", a duplicate key) is
// refused whole, exactly as a non-streamed body would be.

#include <optional>
#include <string>
#include <string_view>

#include "util/strict_json.h"

namespace veltrin {

struct ChatResponse {
    bool has_choice = false;                     // "choices" holds at least one element
    std::optional<std::string> message_content;  // the first choice's "message" (its content is required)
    std::optional<std::string> delta_content;    // the first choice's "delta" "content"
};

// Decodes `text` straight into `out` (no intermediate tree), reusing the memory of its strings; on
// failure `out` holds nothing meaningful.
strict_json::Parsed<void> decode_chat_response(std::string_view text, ChatResponse& out,
                                               strict_json::Utf8 utf8 = strict_json::Utf8::Check);

}  // namespace veltrin
