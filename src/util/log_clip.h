#pragma once

// Fields that come from outside (a method name, a request target, an id) are logged cut short: a client
// must not be able to write megabytes into the log with one request.

#include <cstddef>
#include <string>
#include <string_view>

namespace veltrin {

// The longest outside field a log line carries, in bytes.
inline constexpr std::size_t LOG_FIELD_LIMIT = 256;

// `text` as it is when it has at most `limit` bytes; otherwise its first bytes up to a character
// boundary within `limit`, followed by "…(N bytes)" with N the whole length.
std::string clip_for_log(std::string_view text, std::size_t limit = LOG_FIELD_LIMIT);

// A live session id is a credential: the log shows its first eight characters and "…".
std::string session_id_for_log(std::string_view session_id);

}  // namespace veltrin
