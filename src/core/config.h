#pragma once

// The runtime configuration: built once at start-up from the configuration file or, when that
// cannot be used, from the AI_* environment variables (never a mix of both), then shared read-only.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "core/search_error.h"

namespace veltrin {

struct ConfigFile;

struct Config {
    std::string api_url;
    std::string api_key;
    std::string search_model_id;
    std::optional<std::string> analysis_model_id;
    std::string system_prompt;
    std::string split_prompt;
    std::uint64_t timeout = 60;
    bool stream = true;
    bool filter_thinking = true;
    std::uint32_t retry_count = 1;
    std::uint32_t analysis_retry_count = 1;
    std::uint32_t search_retry_count = 0;
    std::string log_level = "INFO";
    std::uint32_t max_query_plan = 1;
    std::string http_api_key;
    std::uint64_t http_sse_heartbeat = 30;
    std::uint64_t http_max_sse_connections = 100;
    std::uint64_t http_max_body_size = 10485760;
    std::uint64_t http_mcp_channel_capacity = 100;
    std::uint64_t http_session_timeout = 1800;
    std::uint64_t max_buffer_size = 10485760;
    std::uint64_t max_query_length = 10000;

    // The file's values, with the fixed values the file cannot set. Never fails. A value outside the range
    // the console would save (retry counts, max_query_plan, the sizes, max_query_length) is replaced by
    // the nearest bound, and an empty http_api_key by default_access_key, each with a WARN naming the
    // setting and the value used; the file's own rules (validate_config_file) are not run here.
    static Config from_file(const ConfigFile& file);

    friend bool operator==(const Config&, const Config&) = default;
};

// Read-only, reference-counted handle every later step receives.
using SharedConfig = std::shared_ptr<const Config>;

}  // namespace veltrin
