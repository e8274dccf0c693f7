#pragma once

// The one error type of the program. Its display text is what users and logs see; its debug
// form is what start-up prints after "Error: " before exiting with status 1.

#include <cstdint>
#include <string>
#include <tl/expected.hpp>

#include "util/debug_string.h"

namespace veltrin {

class SearchError {
public:
    enum class Kind { Config, Api, Network, Protocol, Json, Http, Io };

    static SearchError config(std::string text);
    static SearchError api(std::uint16_t code, std::string message);
    static SearchError network(std::string message, std::string suggestion);
    static SearchError protocol(std::string text);
    // A JSON reader failure. `message` is the reader's text without position; line 0 means no position.
    static SearchError json(std::string message, std::size_t line = 0, std::size_t column = 0);
    // An HTTP client failure: the client library's message and its numeric code (curl's CURLcode).
    static SearchError http(std::string message, long library_code = 0);
    // An I/O failure: `kind` names the failure class (e.g. "InvalidData", "BrokenPipe"), os_error is
    // errno when the operating system reported it, else 0.
    static SearchError io(std::string kind, std::string message, int os_error = 0);

    Kind kind() const { return kind_; }
    // Config and Protocol: the text. Api and Network: `message`. Json, Http, Io: the wrapped error's text.
    const std::string& message() const { return message_; }
    std::uint16_t code() const { return code_; }
    const std::string& suggestion() const { return suggestion_; }

    // "配置错误: …", "API 错误 (HTTP 500): …", "网络错误: …\n建议: …", …
    std::string display() const;
    // Config("…"), Api { code: 500, message: "…" }, Network { message: "…", suggestion: "…" }, …
    std::string debug() const;

    friend bool operator==(const SearchError&, const SearchError&) = default;

private:
    Kind kind_ = Kind::Config;
    std::string message_;
    std::string suggestion_;
    std::uint16_t code_ = 0;
    long json_line_ = 0;     // Json: where the decoder stopped (0: no position)
    long json_column_ = 0;   // Json
    long library_code_ = 0;  // Http: the HTTP library's error code
    long os_error_ = 0;      // Io: errno (0: not an operating-system error)
    std::string io_kind_;
};

template <typename T>
using Result = tl::expected<T, SearchError>;

}  // namespace veltrin
