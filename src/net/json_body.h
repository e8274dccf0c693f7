#pragma once

// JSON request bodies with the framework's plain-text rejections:
//   415 "Expected request with `Content-Type: application/json`"  (missing or other content type)
//   413 "Failed to buffer the request body: <reason>"             (the body could not be read in full)
//   400 "Failed to parse the request body as JSON: <details>"     (syntax: not JSON, trailing text, EOF)
//   422 "Failed to deserialize the JSON body into the target type: <details>" (wrong shape: missing field,
//                                                                 invalid type, duplicate field, ...)
// <details> is the strict reader's text with its position ("missing field `query` at line 1 column 2").
//
//   auto body = net::json_body(req, *search_request_schema);
//   if (!body) co_return std::move(body.error());
//   const std::string query = (*body)["query"];

#include <nlohmann/json.hpp>
#include <string_view>
#include <tl/expected.hpp>

#include "net/request.h"
#include "net/response.h"
#include "util/strict_json.h"

namespace veltrin::net {

// The body read as one value of `schema` (see strict_json::decode), or the rejection to answer with.
tl::expected<nlohmann::ordered_json, Response> json_body(const Request& request,
                                                         const strict_json::Schema& schema);

// Any JSON value.
tl::expected<nlohmann::ordered_json, Response> json_body(const Request& request);

// application/json or any application/...+json type, parameters allowed, case-insensitive.
bool is_json_content_type(std::string_view content_type);

}  // namespace veltrin::net
