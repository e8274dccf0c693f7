#pragma once

// The runtime configuration: built once at start-up from the configuration file or, when that
// cannot be used, from the AI_* environment variables (never a mix of both), then shared read-only.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "core/common_settings.h"
#include "core/config_defaults.h"
#include "core/search_error.h"

namespace veltrin {

struct ConfigFile;

struct Config : CommonSettings {
    std::string system_prompt;
    std::string split_prompt;
    std::uint64_t timeout = config_defaults::ENV_TIMEOUT_SECONDS;
    std::uint32_t max_query_plan = config_defaults::ENV_MAX_QUERY_PLAN;
    std::string http_api_key;
    std::uint64_t http_sse_heartbeat = config_defaults::SSE_HEARTBEAT_SECONDS;
    std::uint64_t http_max_sse_connections = config_defaults::MAX_SSE_CONNECTIONS;
    std::uint64_t http_max_body_size = config_defaults::MAX_BODY_SIZE;
    std::uint64_t http_mcp_channel_capacity = config_defaults::MCP_CHANNEL_CAPACITY;
    std::uint64_t http_session_timeout = config_defaults::SESSION_TIMEOUT_SECONDS;
    std::uint64_t max_buffer_size = config_defaults::MAX_BUFFER_SIZE;
    std::uint64_t max_query_length = config_defaults::MAX_QUERY_LENGTH;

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
