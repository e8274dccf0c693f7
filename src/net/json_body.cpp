/*
 * Turns a request body into JSON or into the response that refuses it. Both json_body overloads
 * run the same steps in order: check the content type, read the body, look for a read error, then
 * parse. The first step that fails ends the call with its response as the error value; they differ
 * only in whether a schema is applied.
 */
#include "net/json_body.h"

#include <optional>
#include <string>

#include "util/ascii.h"

namespace veltrin::net {

namespace {

std::optional<Response> wrong_content_type(const Request& request) {
    const auto content_type = request.header("content-type");
    if (!content_type || !is_json_content_type(*content_type)) {
        return Response::text(415, "Expected request with `Content-Type: application/json`");
    }
    return std::nullopt;
}

// Means something only after read_body has been awaited, since a failed read is found through
// body_error and not through a result of the call.
std::optional<Response> unreadable(const Request& request) {
    if (!request.body_error()) return std::nullopt;
    return Response::text(413, "Failed to buffer the request body: " + *request.body_error());
}

// Only errors of kind Data become 422; every other kind falls through to 400.
Response rejection(const strict_json::JsonError& error) {
    if (error.kind == strict_json::JsonError::Kind::Data) {
        return Response::text(422,
                              "Failed to deserialize the JSON body into the target type: " + error.display());
    }
    return Response::text(400, "Failed to parse the request body as JSON: " + error.display());
}

}  // namespace

bool is_json_content_type(std::string_view content_type) {
    const auto semi = content_type.find(';');
    // Without a semicolon, semi is npos and substr keeps the whole value.
    const std::string_view mime = ascii::trim_blanks(content_type.substr(0, semi));
    const auto slash = mime.find('/');
    if (slash == std::string_view::npos) return false;
    const std::string_view type = mime.substr(0, slash);
    const std::string_view subtype = mime.substr(slash + 1);
    if (!ascii::iequals(type, "application") || subtype.empty()) return false;
    if (ascii::iequals(subtype, "json")) return true;
    // "application/problem+json; charset=utf-8" leaves the subtype "problem+json", whose last five
    // characters match. The size test keeps the subtraction from wrapping below zero and refuses a
    // bare "+json".
    return subtype.size() > 5 && ascii::iequals(subtype.substr(subtype.size() - 5), "+json");
}

asio::awaitable<JsonBody> json_body(Request& request, const strict_json::Schema& schema, std::size_t limit) {
    if (auto refused = wrong_content_type(request)) co_return tl::unexpected(std::move(*refused));
    co_await request.read_body(limit);
    if (auto refused = unreadable(request)) co_return tl::unexpected(std::move(*refused));
    auto decoded = strict_json::decode(request.body(), schema);
    if (!decoded) co_return tl::unexpected(rejection(decoded.error()));
    co_return std::move(*decoded);
}

asio::awaitable<JsonBody> json_body(Request& request, std::size_t limit) {
    if (auto refused = wrong_content_type(request)) co_return tl::unexpected(std::move(*refused));
    co_await request.read_body(limit);
    if (auto refused = unreadable(request)) co_return tl::unexpected(std::move(*refused));
    auto parsed = strict_json::parse(request.body());
    if (!parsed) co_return tl::unexpected(rejection(parsed.error()));
    co_return std::move(*parsed);
}

}  // namespace veltrin::net
