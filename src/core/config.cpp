#include "core/config.h"

#include "core/config_file.h"
#include "core/default_prompts.h"

namespace veltrin {

Config Config::from_file(const ConfigFile& file) {
    Config config;
    config.api_url = file.api_url;
    config.api_key = file.api_key;
    config.search_model_id = file.search_model_id;
    config.analysis_model_id = file.analysis_model_id;
    config.system_prompt = file.system_prompt.value_or(std::string(DEFAULT_SYSTEM_PROMPT));
    config.split_prompt = file.split_prompt.value_or(std::string(DEFAULT_SPLIT_PROMPT));
    config.timeout = file.timeout;
    config.stream = file.stream;
    config.filter_thinking = file.filter_thinking;
    config.retry_count = file.retry_count;
    config.analysis_retry_count = file.analysis_retry_count;
    config.search_retry_count = file.search_retry_count;
    config.log_level = file.log_level;
    config.max_query_plan = file.max_query_plan;
    config.http_api_key = file.http_api_key;
    // The file cannot set these; a file-based server always runs with these values.
    config.http_sse_heartbeat = 5;
    config.http_max_sse_connections = 100;
    config.http_max_body_size = file.http_max_body_size.value_or(10485760);
    config.http_mcp_channel_capacity = 100;
    config.http_session_timeout = 1800;
    config.max_buffer_size = file.max_buffer_size.value_or(10485760);
    config.max_query_length = file.max_query_length.value_or(10000);
    return config;
}

}  // namespace veltrin
