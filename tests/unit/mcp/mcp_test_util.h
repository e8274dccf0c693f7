#pragma once

// Helpers of the MCP tests.

#include <cstddef>
#include <string>
#include <string_view>

namespace veltrin::testing {

// `piece` written `times` times in a row: the long client texts the echo limits are tried with.
inline std::string repeat(std::string_view piece, std::size_t times) {
    std::string out;
    out.reserve(piece.size() * times);
    for (std::size_t i = 0; i < times; ++i) out += piece;
    return out;
}

}  // namespace veltrin::testing
