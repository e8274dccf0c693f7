#pragma once

#include <string>

namespace veltrin {

// A random version-4 UUID in its 36-character lower-case form (8-4-4-4-12), from the system's
// cryptographic random source.
std::string uuid_v4();

}  // namespace veltrin
