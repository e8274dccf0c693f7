#pragma once

// What a console call answers, before it becomes an HTTP response: a status and a JSON body, plus the
// session cookie to set when there is one. Keeps the console's rules free of any HTTP library.

#include <optional>
#include <string>
#include <string_view>

namespace veltrin::http {

struct ConsoleReply {
    unsigned status = 200;
    std::string body;                       // JSON, sent as "application/json"
    std::optional<std::string> set_cookie;  // a whole Set-Cookie header value

    friend bool operator==(const ConsoleReply&, const ConsoleReply&) = default;
};

// {"message": text} with `status`.
ConsoleReply message_reply(std::string_view text, unsigned status = 200);
// {"error": text} with `status`.
ConsoleReply error_reply(unsigned status, std::string_view text);

}  // namespace veltrin::http
