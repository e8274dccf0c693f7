/*
 * Builds the console's one-key JSON answers through a JSON value rather than by joining strings,
 * so quotes or line breaks in the text cannot break the body; callers add a cookie afterwards if
 * needed.
 */
#include "http/console/console_reply.h"

#include <nlohmann/json.hpp>

#include "util/json_text.h"

namespace veltrin::http {
namespace {

std::string one_key_object(const char* key, std::string_view text) {
    nlohmann::json body = nlohmann::json::object();
    body[key] = text;
    return json_text::compact(body);
}

}  // namespace

ConsoleReply message_reply(std::string_view text, unsigned status) {
    return ConsoleReply{status, one_key_object("message", text), std::nullopt};
}

ConsoleReply error_reply(unsigned status, std::string_view text) {
    return ConsoleReply{status, one_key_object("error", text), std::nullopt};
}

}  // namespace veltrin::http
