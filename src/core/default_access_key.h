#pragma once

#include <string_view>

namespace veltrin {

// The fallback HTTP API key and console password, chosen at build time (VELTRIN_DEFAULT_ACCESS_KEY).
// Never log or show it.
std::string_view default_access_key();

}  // namespace veltrin
