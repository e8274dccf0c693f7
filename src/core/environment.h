#pragma once

// Building a Config from the AI_* environment variables.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/config.h"

namespace veltrin::detail {

// The environment source of load_config: reads the variables in their fixed order, applies the
// HTTP API key rules (with their WARN lines) and runs validate_runtime_config.
Result<Config> load_config_from_environment();

// A variable counts as unset when it is absent or its value is not valid UTF-8.
std::optional<std::string> read_variable(const char* name);

// A non-empty run of ASCII digits with at most one leading "+", whose value fits T. Anything else
// (sign "-", spaces, letters, overflow) is nullopt.
template <typename T>
std::optional<T> parse_unsigned(std::string_view text);

// "Some(\"/path\")" or "None": how the loaded file's path appears in the start-up log line.
std::string optional_path_debug(const std::optional<std::filesystem::path>& path);

}  // namespace veltrin::detail
