#pragma once

// The operating system's random source, for secrets such as session tokens.

#include <span>

namespace veltrin::util {

// Fills `out` with bytes from the kernel's random source (getrandom(2)), waiting at boot until it is
// seeded. Throws std::system_error if the kernel refuses, which a working Linux never does; callers
// must not fall back to a weaker source.
void fill_random(std::span<unsigned char> out);

}  // namespace veltrin::util
