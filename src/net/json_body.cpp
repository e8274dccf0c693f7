#include "net/json_body.h"

#include <array>
#include <string>

#include "net/detail/ascii.h"

namespace veltrin::net {

namespace {

// The typed reader's data errors (the value is JSON but has the wrong shape) as opposed to syntax errors.
bool is_data_error(std::string_view message) {
    static constexpr std::array<std::string_view, 8> prefixes = {
        "invalid type",    "invalid value", "invalid length",  "missing field",
        "duplicate field", "unknown field", "unknown variant", "expected struct"};
    for (auto p : prefixes) {
        if (message.substr(0, p.size()) == p) return true;
    }
    return false;
}

tl::expected<void, Response> check_request(const Request& request) {
    const auto content_type = request.header("content-type");
    if (!content_type || !is_json_content_type(*content_type)) {
        return tl::unexpected(Response::text(415, "Expected request with `Content-Type: application/json`"));
    }
    if (request.body_error()) {
        return tl::unexpected(
            Response::text(413, "Failed to buffer the request body: " + *request.body_error()));
    }
    return {};
}

Response rejection(const strict_json::JsonError& error) {
    if (is_data_error(error.message)) {
        return Response::text(422,
                              "Failed to deserialize the JSON body into the target type: " + error.display());
    }
    return Response::text(400, "Failed to parse the request body as JSON: " + error.display());
}

}  // namespace

bool is_json_content_type(std::string_view content_type) {
    const auto semi = content_type.find(';');
    const std::string_view mime = detail::trim_ows(content_type.substr(0, semi));
    const auto slash = mime.find('/');
    if (slash == std::string_view::npos) return false;
    const std::string_view type = mime.substr(0, slash);
    const std::string_view subtype = mime.substr(slash + 1);
    if (!detail::iequals(type, "application") || subtype.empty()) return false;
    if (detail::iequals(subtype, "json")) return true;
    return subtype.size() > 5 && detail::iequals(subtype.substr(subtype.size() - 5), "+json");
}

tl::expected<nlohmann::ordered_json, Response> json_body(const Request& request,
                                                         const strict_json::Schema& schema) {
    if (auto checked = check_request(request); !checked) return tl::unexpected(std::move(checked.error()));
    auto decoded = strict_json::decode(request.body(), schema);
    if (!decoded) return tl::unexpected(rejection(decoded.error()));
    return std::move(*decoded);
}

tl::expected<nlohmann::ordered_json, Response> json_body(const Request& request) {
    if (auto checked = check_request(request); !checked) return tl::unexpected(std::move(checked.error()));
    auto parsed = strict_json::parse(request.body());
    if (!parsed) return tl::unexpected(rejection(parsed.error()));
    return std::move(*parsed);
}

}  // namespace veltrin::net
