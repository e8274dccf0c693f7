#pragma once

// Whether a request's framing leaves no doubt about where its body ends. Pure, no I/O.

#include <span>
#include <string_view>

namespace veltrin::net {

// Judges the Transfer-Encoding fields of a request: `transfer_encodings` holds the value of every such
// field in order (together one comma-separated list), `has_content_length` says whether a Content-Length
// field came too, `version` is the HTTP version as 10 or 11.
//
// True when there is no Transfer-Encoding field, or when the list holds exactly one coding, "chunked" (in
// any letter case), in an HTTP/1.1 request without Content-Length. Anything else leaves the body's length
// open to two readings (a coding before or after chunked, an unknown or misspelt one, "identity", chunked
// twice, a Content-Length beside it, or any Transfer-Encoding in HTTP/1.0): such a request must be refused
// with 400 and its connection closed, never read on, or its body could be taken for the next request.
bool transfer_encoding_acceptable(std::span<const std::string_view> transfer_encodings,
                                  bool has_content_length, unsigned version);

}  // namespace veltrin::net
