#pragma once

#include "core/config.h"

namespace veltrin {

// The configuration file when it can be used, else the AI_* environment variables (validated).
// Writes its INFO/WARN lines through the logger. Returns the first error found.
Result<Config> load_config();

}  // namespace veltrin
