#pragma once

// The two rule sets that decide whether a configuration may be used. Each returns the first broken
// rule as a configuration error; the rules and their order are fixed.

#include "core/config.h"
#include "core/config_file.h"
#include "core/search_error.h"

namespace veltrin {

// For a Config built from the environment. Also checks the search-engine limits. May write one WARN
// line (a system prompt without the "{current_time}" placeholder), which does not fail the check.
Result<void> validate_runtime_config(const Config& config);

// Both refuse an API key holding a control character (it goes into a request header), naming the setting
// and never showing the value.

// For a ConfigFile, after parsing and before saving (the console's save goes through it too). Reads only
// api_url, api_key, search_model_id and timeout. Logs nothing.
Result<void> validate_config_file(const ConfigFile& file);

}  // namespace veltrin
