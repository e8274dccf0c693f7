#pragma once

// The JSON-RPC 2.0 records shared by every transport. Only requests are read; responses are
// written compactly with their members in declared order and non-ASCII text unescaped.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "core/search_error.h"
#include "util/strict_json.h"

namespace veltrin {

struct JsonRpcRequest {
    std::string jsonrpc;  // required; any string is accepted
    std::string method;
    // Any JSON value. An explicit null counts as absent, as it does for every optional member.
    std::optional<nlohmann::json> params;
    std::optional<nlohmann::json> id;
};

// The error codes the transports answer with. Undecodable messages never get an answer with
// -32700 or -32600: the transports handle those themselves.
inline constexpr std::int32_t METHOD_NOT_FOUND = -32601;  // HTTP: unknown method
inline constexpr std::int32_t INVALID_PARAMS = -32602;    // HTTP: bad tool-call arguments
inline constexpr std::int32_t INTERNAL_ERROR = -32603;    // stdio: every failure
inline constexpr std::int32_t SEARCH_FAILED = -32000;     // HTTP: the search itself failed

// The longest piece of a request (a method or tool name) that an error message repeats, in bytes. Every
// name MCP defines is under 40 bytes; the bound keeps a client from having its megabytes sent back (and
// held for it until its stream is read) just by naming them as a method.
inline constexpr std::size_t ECHO_LIMIT = 256;

// `text` as an error message repeats it: as it is up to ECHO_LIMIT bytes, otherwise its first bytes up to
// a character boundary within the limit followed by "…(N bytes)", N being the whole length.
std::string echo_of(std::string_view text);

struct JsonRpcError {
    std::int32_t code = 0;
    std::string message;

    friend bool operator==(const JsonRpcError&, const JsonRpcError&) = default;
};

// Carries exactly one of `result` and `error`; build it with success() or failure() to keep it so.
struct JsonRpcResponse {
    std::string jsonrpc = "2.0";
    nlohmann::json id;  // null when the request had none
    std::optional<nlohmann::json> result;
    std::optional<JsonRpcError> error;

    static JsonRpcResponse success(std::optional<nlohmann::json> id, nlohmann::json result);
    static JsonRpcResponse failure(std::optional<nlohmann::json> id, std::int32_t code, std::string message);
};

// A request that could not be decoded, in the JSON reader's words and with its position:
// display() gives "missing field `method` at line 1 column 20".
using JsonRpcDecodeError = strict_json::JsonError;

// Decodes one request from a whole text. Whitespace around the object is allowed; anything else
// after it ("trailing characters"), an empty text ("EOF while parsing a value"), a missing
// `jsonrpc`/`method`, a wrong member type or a member given twice ("duplicate field `id`") is an error.
tl::expected<JsonRpcRequest, JsonRpcDecodeError> decode_request(std::string_view text);

// The request in an object already read with detail::request_schema() (the HTTP transports' body reader).
JsonRpcRequest request_from_decoded(nlohmann::ordered_json object);

namespace detail {
// The shape decode_request reads (fuzz targets drive the reader with it).
const strict_json::Schema& request_schema();
}  // namespace detail

// {"jsonrpc":"2.0","id":…,"result":…} or {…,"error":{"code":…,"message":…}}.
nlohmann::ordered_json to_json(const JsonRpcResponse& response);
// The compact text of to_json(); invalid UTF-8, which cannot come from a decoded request, is
// replaced by U+FFFD rather than failing.
std::string serialize(const JsonRpcResponse& response);

}  // namespace veltrin
