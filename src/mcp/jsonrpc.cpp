/*
 * Turns request text into JsonRpcRequest values and JsonRpcResponse values back into compact text.
 * On the way in, the strict reader checks the text against one schema, and request_from_decoded
 * then unpacks the object relying on that check. On the way out, success() or failure() fills in a
 * response, to_json() fixes the member order and serialize() writes the text. Nothing is kept
 * between calls except the schema.
 */
#include "mcp/jsonrpc.h"

#include <cmath>
#include <memory>
#include <utility>

#include "util/json_text.h"
#include "util/log_clip.h"
#include "util/strict_json.h"

namespace veltrin {
namespace detail {

// The schema is built on the first call and shared afterwards; the language makes this
// initialisation happen once even when threads race. The returned reference stays valid until
// static destruction.
const strict_json::Schema& request_schema() {
    using strict_json::Presence;
    using strict_json::Schema;
    static const std::shared_ptr<const Schema> schema =
        Schema::structure("JsonRpcRequest", {
                                                {"jsonrpc", Schema::string(), Presence::Required},
                                                {"method", Schema::string(), Presence::Required},
                                                {"params", Schema::any(), Presence::Optional},
                                                {"id", Schema::any(), Presence::Optional},
                                            });
    return *schema;
}

}  // namespace detail

namespace {

// Values kept from a request are echoed in answers; written from a sorted json, their objects come
// out with ascending keys like every other object composed here.
std::optional<nlohmann::json> take(nlohmann::ordered_json& object, const char* key) {
    // Tests only for presence: a missing key gives nullopt, while a null still in the object would
    // come back as a JSON null value.
    auto it = object.find(key);
    if (it == object.end()) return std::nullopt;
    return nlohmann::json(*it);
}

}  // namespace

std::string echo_of(std::string_view text) { return clip_for_log(text, ECHO_LIMIT); }

JsonRpcResponse JsonRpcResponse::success(std::optional<nlohmann::json> id, nlohmann::json result) {
    JsonRpcResponse response;
    // Without an id, response.id keeps its default JSON null, so the answer is written with
    // "id":null rather than without the member.
    if (id) response.id = std::move(*id);
    response.result = std::move(result);
    return response;
}

JsonRpcResponse JsonRpcResponse::failure(std::optional<nlohmann::json> id, std::int32_t code,
                                         std::string message) {
    JsonRpcResponse response;
    if (id) response.id = std::move(*id);
    response.error = JsonRpcError{code, std::move(message)};
    return response;
}

tl::expected<JsonRpcRequest, JsonRpcDecodeError> decode_request(std::string_view text) {
    auto decoded = strict_json::decode(text, detail::request_schema());
    if (!decoded) return tl::unexpected(std::move(decoded.error()));
    return request_from_decoded(std::move(*decoded));
}

JsonRpcRequest request_from_decoded(nlohmann::ordered_json object) {
    JsonRpcRequest request;
    // Needs an object that passed request_schema(): for a missing member operator[] would insert a
    // null, and get_ref throws on anything but a string. The strings are moved out, which is why
    // the object is taken by value.
    request.jsonrpc = std::move(object["jsonrpc"].get_ref<std::string&>());
    request.method = std::move(object["method"].get_ref<std::string&>());
    request.params = take(object, "params");
    request.id = take(object, "id");
    return request;
}

nlohmann::ordered_json to_json(const JsonRpcResponse& response) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["jsonrpc"] = response.jsonrpc;
    // Converting a sorted json keeps its (ascending) key order.
    out["id"] = nlohmann::ordered_json(response.id);
    // An error takes precedence over a result. failure(7, -32601, "x") becomes
    // {"jsonrpc":"2.0","id":7,"error":{"code":-32601,"message":"x"}}. A response with neither set
    // is written with "result":null, so one of the two members is present either way.
    if (response.error) {
        nlohmann::ordered_json error = nlohmann::ordered_json::object();
        error["code"] = response.error->code;
        error["message"] = response.error->message;
        out["error"] = std::move(error);
    } else {
        out["result"] = response.result ? nlohmann::ordered_json(*response.result) : nlohmann::ordered_json();
    }
    return out;
}

std::string serialize(const JsonRpcResponse& response) { return json_text::compact(to_json(response)); }

}  // namespace veltrin
