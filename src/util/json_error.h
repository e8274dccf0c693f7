#pragma once

// What the strict JSON reader reports when a text does not read: the wording of Rust's serde_json
// ("missing field `api_key` at line 4 column 1", "trailing characters at line 1 column 9", ...).
//
// Positions: line is 1-based; column counts the bytes consumed on that line when the error was
// detected (so it is 0 for an error at the very start of input, and 0 right after a line feed).

#include <cstddef>
#include <string>
#include <tl/expected.hpp>

namespace veltrin::strict_json {

struct JsonError {
    // Syntax: the text is not JSON ("expected value", "trailing comma", ...). Data: it is JSON, but not of
    // the shape the schema asks for ("invalid type: ...", "missing field `x`", "duplicate field `x`", ...).
    enum class Kind { Syntax, Data };

    std::string message;  // "missing field `method`", "expected value", ...
    std::size_t line = 0;
    std::size_t column = 0;
    Kind kind = Kind::Syntax;

    // "<message> at line L column C"
    std::string display() const;

    friend bool operator==(const JsonError&, const JsonError&) = default;
};

template <typename T>
using Parsed = tl::expected<T, JsonError>;

}  // namespace veltrin::strict_json
