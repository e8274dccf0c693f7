#pragma once

// The response a handler returns: status, headers and either a body or an event stream. Free of Beast.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "net/cookie.h"

namespace veltrin::net {

namespace detail {
class SseSource;
}

// "OK", "Not Found", ... ; "" for codes without a standard phrase.
std::string_view reason_phrase(unsigned status);

struct Response {
    unsigned status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    // Set by sse_response(): the body is an event stream fed by other tasks.
    std::shared_ptr<detail::SseSource> stream;

    // A status with an empty body and no content type.
    static Response empty(unsigned status);
    // "text/plain; charset=utf-8".
    static Response text(unsigned status, std::string body);
    // "application/json"; `body` is already serialized.
    static Response json(unsigned status, std::string body);
    // Any content type.
    static Response with_type(unsigned status, std::string_view content_type, std::string body);
    // Location `location`, empty body; 303 See Other unless said otherwise (302, 307, 308).
    static Response redirect(std::string_view location, unsigned status = 303);

    // Replaces every header `name` (case-insensitive) with one of this value.
    Response& set_header(std::string_view name, std::string_view value);
    // Adds a header, keeping existing ones of the same name.
    Response& add_header(std::string_view name, std::string_view value);
    // The first header `name`, case-insensitive.
    std::optional<std::string_view> header(std::string_view name) const;
    Response& set_cookie(const Cookie& cookie) { return add_header("Set-Cookie", cookie.to_header()); }
    bool is_stream() const { return stream != nullptr; }
};

}  // namespace veltrin::net
