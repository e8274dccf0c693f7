/*
 * Builds the program's errors and renders them as text. Each factory sets the kind and the fields
 * which that kind uses; the rest keep their defaults, and the defaulted equality compares those
 * too. display() and debug() then choose by kind which fields to print, so a field added to a kind
 * has to be set in its factory and considered in both renderings.
 */
#include "core/search_error.h"

#include <fmt/format.h>

namespace veltrin {

SearchError SearchError::config(std::string text) {
    SearchError e;
    e.kind_ = Kind::Config;
    e.message_ = std::move(text);
    return e;
}

SearchError SearchError::api(std::uint16_t code, std::string message) {
    SearchError e;
    e.kind_ = Kind::Api;
    e.code_ = code;
    e.message_ = std::move(message);
    return e;
}

SearchError SearchError::network(std::string message, std::string suggestion) {
    SearchError e;
    e.kind_ = Kind::Network;
    e.message_ = std::move(message);
    e.suggestion_ = std::move(suggestion);
    return e;
}

SearchError SearchError::protocol(std::string text) {
    SearchError e;
    e.kind_ = Kind::Protocol;
    e.message_ = std::move(text);
    return e;
}

SearchError SearchError::json(std::string message, std::size_t line, std::size_t column) {
    SearchError e;
    e.kind_ = Kind::Json;
    e.message_ = std::move(message);
    e.json_line_ = static_cast<long>(line);
    e.json_column_ = static_cast<long>(column);
    return e;
}

SearchError SearchError::http(std::string message, long library_code) {
    SearchError e;
    e.kind_ = Kind::Http;
    e.message_ = std::move(message);
    e.library_code_ = library_code;
    return e;
}

SearchError SearchError::io(std::string kind, std::string message, int os_error) {
    SearchError e;
    e.kind_ = Kind::Io;
    e.io_kind_ = std::move(kind);
    e.message_ = std::move(message);
    e.os_error_ = os_error;
    return e;
}

// Leaves out two details that debug() shows: the HTTP library's code and the I/O kind. The network
// text contains a line break, so it takes up two lines wherever it is written.
std::string SearchError::display() const {
    switch (kind_) {
        case Kind::Config:
            return "配置错误: " + message_;
        case Kind::Api:
            return fmt::format("API 错误 (HTTP {}): {}", code_, message_);
        case Kind::Network:
            return fmt::format("网络错误: {}\n建议: {}", message_, suggestion_);
        case Kind::Protocol:
            return "协议错误: " + message_;
        case Kind::Json:
            if (json_line_ > 0) {
                return fmt::format("JSON 解析错误: {} at line {} column {}", message_, json_line_,
                                   json_column_);
            }
            return "JSON 解析错误: " + message_;
        case Kind::Http:
            return "HTTP 错误: " + message_;
        case Kind::Io:
            if (os_error_ != 0) return fmt::format("IO 错误: {} (os error {})", message_, os_error_);
            return "IO 错误: " + message_;
    }
    // Each enumerator returns above. As the switch has no default label, a compiler that checks
    // switches can point out a Kind added without a case.
    return message_;
}

std::string SearchError::debug() const {
    switch (kind_) {
        case Kind::Config:
            return "Config(" + debug_quote(message_) + ")";
        case Kind::Api:
            // Doubled braces are fmt's escape for literal ones, so code 500 prints as Api { code:
            // 500, message: … }.
            return fmt::format("Api {{ code: {}, message: {} }}", code_, debug_quote(message_));
        case Kind::Network:
            return fmt::format("Network {{ message: {}, suggestion: {} }}", debug_quote(message_),
                               debug_quote(suggestion_));
        case Kind::Protocol:
            return "Protocol(" + debug_quote(message_) + ")";
        case Kind::Json:
            // Unlike display(), this prints the position even when it is 0.
            return fmt::format("Json(Error({}, line: {}, column: {}))", debug_quote(message_), json_line_,
                               json_column_);
        case Kind::Http:
            return fmt::format("Http(Error {{ code: {}, message: {} }})", library_code_,
                               debug_quote(message_));
        case Kind::Io:
            // Errno 2 with the kind "NotFound" gives Io(Os { code: 2, kind: NotFound, message: …
            // }). With errno 0 the Custom form is used, which has no code.
            if (os_error_ != 0) {
                return fmt::format("Io(Os {{ code: {}, kind: {}, message: {} }})", os_error_, io_kind_,
                                   debug_quote(message_));
            }
            return fmt::format("Io(Custom {{ kind: {}, error: {} }})", io_kind_, debug_quote(message_));
    }
    return debug_quote(message_);
}

}  // namespace veltrin
