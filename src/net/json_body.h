#pragma once

// JSON request bodies with the framework's plain-text rejections:
//   415 "Expected request with `Content-Type: application/json`"  (missing or other content type)
//   413 "Failed to buffer the request body: <reason>"             (the body could not be read in full)
//   400 "Failed to parse the request body as JSON: <details>"     (syntax: not JSON, trailing text, EOF)
//   422 "Failed to deserialize the JSON body into the target type: <details>" (wrong shape: missing field,
//                                                                 invalid type, duplicate field, ...)
// <details> is the strict reader's text with its position ("missing field `query` at line 1 column 2").
//
//   auto body = co_await net::json_body(req, *search_request_schema);
//   if (!body) co_return std::move(body.error());
//   const std::string query = (*body)["query"];
//
// The content type is checked before the body is read, so a 415 never buffers a body.

#include <cstddef>
#include <nlohmann/json.hpp>
#include <string_view>
#include <tl/expected.hpp>

#include "async/awaitable.h"
#include "net/request.h"
#include "net/response.h"
#include "util/strict_json.h"

namespace veltrin::net {

using JsonBody = tl::expected<nlohmann::ordered_json, Response>;

// The body, read (at most `limit` bytes: Request::read_body) and decoded as one value of `schema` (see
// strict_json::decode), or the rejection to answer with.
asio::awaitable<JsonBody> json_body(Request& request, const strict_json::Schema& schema,
                                    std::size_t limit = Request::NO_LIMIT);

// Any JSON value.
asio::awaitable<JsonBody> json_body(Request& request, std::size_t limit = Request::NO_LIMIT);

// application/json or any application/...+json type, parameters allowed, case-insensitive.
bool is_json_content_type(std::string_view content_type);

}  // namespace veltrin::net
