#pragma once

// The pure parts of talking to a chat-completions endpoint: the URL, the request body, the reading of a
// non-streamed answer and the translation of an unsuccessful status. No I/O here besides the ERROR line
// of error_from_status().

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/search_error.h"

namespace veltrin {

// Statuses whose retry warning names the code. Only the wording depends on it, never whether to retry.
inline constexpr std::array<std::uint16_t, 10> RETRY_LOG_STATUSES = {401, 402, 403, 408, 429,
                                                                     500, 501, 502, 503, 504};

// The endpoint for `api_url`: unchanged when it ends with "/v1/chat/completions", else
// "v1/chat/completions" appended after a final "/", else "/v1/chat/completions" appended.
std::string build_chat_url(std::string_view api_url);

// Compact JSON {"model":…,"messages":[{"role":"system","content":…},{"role":"user","content":…}],"stream":…}
// with the keys in exactly that order.
std::string build_chat_request_body(std::string_view model, std::string_view system_content,
                                    std::string_view user_message, bool stream);

// Every "{current_time}" in `prompt` replaced by `now` (one timestamp for all occurrences).
std::string render_system_prompt(std::string_view prompt, std::string_view now);

// The first choice's message content of a non-streamed answer body. An undecodable body is
// SearchError::Http with the decoding error; no choices or no message is SearchError::Protocol
// "响应格式错误".
Result<std::string> read_json_response(std::string_view body);

// The user-facing message for an unsuccessful status.
std::string_view status_message(long status);

// SearchError::Api for `status`. When the body could be read (body_read), writes the ERROR line
// "API 错误 (HTTP {status}): {body}" with the body decoded by the charset `content_type` declares (UTF-8
// by default, undecodable bytes as U+FFFD); the body is not part of the error.
SearchError error_from_status(long status, std::string_view body, bool body_read,
                              std::string_view content_type = {});

bool is_retry_log_status(const SearchError& error);

}  // namespace veltrin
