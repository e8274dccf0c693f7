#pragma once

// Text of an HTTP body in the charset its Content-Type declares, as UTF-8. Providers' error pages are not
// always UTF-8 (Latin-1, GBK, …); reading them as UTF-8 turned every accented or Chinese character into
// U+FFFD.

#include <optional>
#include <string>
#include <string_view>

namespace veltrin::charset {

// The charset parameter of a Content-Type value (quotes removed, as written), or nullopt.
// "text/plain; charset=iso-8859-1" -> "iso-8859-1".
std::optional<std::string> parameter(std::string_view content_type);

// `bytes` decoded by the charset `content_type` declares: UTF-8 when none is declared or when the
// declared one is unknown to the system's converter; bytes that do not decode become U+FFFD.
std::string decode_body(std::string_view bytes, std::string_view content_type);

}  // namespace veltrin::charset
