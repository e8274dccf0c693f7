#pragma once

// Pieces of request targets: percent-decoding, query strings. Pure functions, no I/O.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace veltrin::net {

// The value (0 to 15) of the hex digit `c`, either case; -1 when `c` is no hex digit.
int hex_digit_value(char c);

// Decodes %XX escapes (and '+' as a space when `plus_as_space`). A '%' not followed by two hex digits is
// kept as it is, as browsers and form decoders do. The result may hold any bytes.
std::string percent_decode(std::string_view text, bool plus_as_space = false);

using QueryParams = std::vector<std::pair<std::string, std::string>>;

// "a=1&b=&c" as form-urlencoded name-value pairs, decoded, in order; empty pieces are skipped and a piece
// without '=' has an empty value.
QueryParams parse_query(std::string_view query);

// The value of the first piece named `name` in `query`, decoded.
std::optional<std::string> query_value(std::string_view query, std::string_view name);

}  // namespace veltrin::net
