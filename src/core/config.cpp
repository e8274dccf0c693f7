#include "core/config.h"

#include <algorithm>

#include "core/config_file.h"
#include "core/config_validation.h"
#include "core/default_access_key.h"
#include "core/default_prompts.h"
#include "util/log.h"

namespace veltrin {
namespace {

// A file written by hand may hold values the console would refuse; the server runs with the nearest
// usable one instead, and says so.
template <typename T>
T within(const SettingRange& range, T value) {
    if (range.contains(value)) return value;
    const auto used = static_cast<T>(std::clamp<std::uint64_t>(value, range.min, range.max));
    log::warn("配置文件中的 {} 无效（{}），改用 {}", range.field, range.broken_by(value), used);
    return used;
}

}  // namespace

Config Config::from_file(const ConfigFile& file) {
    Config config;
    static_cast<CommonSettings&>(config) = file;  // as the file has them; the retry counts are clamped below
    config.system_prompt = file.system_prompt.value_or(std::string(DEFAULT_SYSTEM_PROMPT));
    config.split_prompt = file.split_prompt.value_or(std::string(DEFAULT_SPLIT_PROMPT));
    config.timeout = file.timeout;
    config.analysis_retry_count = within(ANALYSIS_RETRY_RANGE, file.analysis_retry_count);
    config.search_retry_count = within(SEARCH_RETRY_RANGE, file.search_retry_count);
    config.max_query_plan = within(QUERY_PLAN_RANGE, file.max_query_plan);
    if (file.http_api_key.empty()) {
        // An empty key would admit every client that sends an empty one; a missing key means the default.
        log::warn("配置文件中的 http_api_key 为空，改用默认访问密钥");
        config.http_api_key = std::string(default_access_key());
    } else {
        config.http_api_key = file.http_api_key;
    }
    // The file cannot set these; a file-based server always runs with these values.
    config.http_sse_heartbeat = config_defaults::FILE_SSE_HEARTBEAT_SECONDS;
    config.http_max_sse_connections = config_defaults::MAX_SSE_CONNECTIONS;
    config.http_max_body_size =
        within(BODY_SIZE_RANGE, file.http_max_body_size.value_or(config_defaults::MAX_BODY_SIZE));
    config.http_mcp_channel_capacity = config_defaults::MCP_CHANNEL_CAPACITY;
    config.http_session_timeout = config_defaults::SESSION_TIMEOUT_SECONDS;
    config.max_buffer_size =
        within(BUFFER_SIZE_RANGE, file.max_buffer_size.value_or(config_defaults::MAX_BUFFER_SIZE));
    config.max_query_length =
        within(QUERY_LENGTH_RANGE, file.max_query_length.value_or(config_defaults::MAX_QUERY_LENGTH));
    return config;
}

}  // namespace veltrin
