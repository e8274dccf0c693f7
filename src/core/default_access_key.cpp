/*
 * Hands out the access key that the build compiled in.
 */
#include "core/default_access_key.h"

#include "veltrin/build_info.h"

namespace veltrin {

std::string_view default_access_key() { return build_info::DEFAULT_ACCESS_KEY; }

}  // namespace veltrin
