#pragma once

// The settings the running configuration (Config) and the stored file (ConfigFile) share with the same
// meaning and the same default; each record adds what is its own (the timeout and the sub-query count,
// whose defaults differ, and the HTTP settings).

#include <cstdint>
#include <optional>
#include <string>

#include "core/config_defaults.h"

namespace veltrin {

struct CommonSettings {
    std::string api_url;
    std::string api_key;
    std::string search_model_id;
    std::optional<std::string> analysis_model_id;
    bool stream = config_defaults::STREAM;
    bool filter_thinking = config_defaults::FILTER_THINKING;
    std::uint32_t retry_count = config_defaults::RETRY_COUNT;
    std::uint32_t analysis_retry_count = config_defaults::ANALYSIS_RETRY_COUNT;
    std::uint32_t search_retry_count = config_defaults::SEARCH_RETRY_COUNT;
    std::string log_level{config_defaults::LOG_LEVEL};

    friend bool operator==(const CommonSettings&, const CommonSettings&) = default;
};

}  // namespace veltrin
