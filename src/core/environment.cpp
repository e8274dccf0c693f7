/*
 * Fills a Config from the AI_* variables and has validate_runtime_config check it before returning
 * it. Text comes in through read_variable and numbers then go through parse_unsigned. Three
 * settings are required and end the load when unset, whereas a number that does not parse silently
 * leaves its default in place. The HTTP API key has a path of its own, which can fail, shorten the
 * key or log a warning.
 */
#include "core/environment.h"

#include <cstdlib>
#include <limits>

#include "core/config_file.h"
#include "core/config_validation.h"
#include "core/default_access_key.h"
#include "core/default_prompts.h"
#include "util/ascii.h"
#include "util/log.h"
#include "util/utf8.h"

namespace veltrin::detail {
namespace {

constexpr std::size_t MAX_HTTP_API_KEY_BYTES = 256;
using config_defaults::BYTES_PER_MEGABYTE;

// T is deduced from the fallback, so the type of the value passed in sets the largest number
// accepted. Unset and unparsable text both give the fallback back.
template <typename T>
T read_number(const char* name, T fallback) {
    const auto value = read_variable(name);
    if (!value) return fallback;
    return parse_unsigned<T>(*value).value_or(fallback);
}

// Unset means true. Once set, only "true" in whatever letter case counts: "1", "yes" and an empty
// value all turn the setting off.
bool read_bool(const char* name) {
    const auto value = read_variable(name);
    // ASCII folding is enough: no other character lower-cases into one of the letters of "true".
    return !value || ascii::lower(*value) == "true";
}

// AI_HTTP_MAX_BODY_SIZE is given in megabytes. A count whose byte size does not fit 64 bits is treated
// like any other number that does not fit its field: the default applies.
std::uint64_t read_megabytes(const char* name, std::uint64_t fallback_bytes) {
    const auto value = read_variable(name);
    if (!value) return fallback_bytes;
    const auto megabytes = parse_unsigned<std::uint64_t>(*value);
    // Compared by division before multiplying: an unsigned product wraps silently, and a huge
    // count could come out as a tiny limit.
    if (!megabytes || *megabytes > std::numeric_limits<std::uint64_t>::max() / BYTES_PER_MEGABYTE) {
        return fallback_bytes;
    }
    return *megabytes * BYTES_PER_MEGABYTE;
}

Result<std::string> read_http_api_key() {
    std::string key;
    if (auto value = read_variable("AI_HTTP_API_KEY")) {
        // Unset and empty differ: unset takes the built-in key, while a variable set to nothing
        // stops the load.
        if (value->empty()) return tl::unexpected(SearchError::config("API key 不能为空"));
        key = std::move(*value);
    } else {
        key = std::string(default_access_key());
    }
    // size() counts bytes. A key of 100 three-byte characters is 300 bytes long and keeps 85 of
    // them, 255 bytes, because the 86th would end at byte 258.
    if (key.size() > MAX_HTTP_API_KEY_BYTES) {
        log::warn("API key 长度超过 256 字符，将截断");
        // Cut short of a character that straddles the limit rather than splitting it.
        key.resize(utf8::truncate_on_boundary(key, MAX_HTTP_API_KEY_BYTES).size());
    }
    // Never show the key itself: it is the console password too when none is configured.
    if (key == default_access_key()) {
        log::warn("正在使用默认 API key，生产环境请设置 AI_HTTP_API_KEY 环境变量");
    }
    return key;
}

tl::unexpected<SearchError> missing(const char* message) {
    return tl::unexpected(SearchError::config(message));
}

}  // namespace

std::optional<std::string> read_variable(const char* name) {
    const char* value = std::getenv(name);
    // A variable set to nothing is returned as an empty string, not as nullopt, so callers can
    // tell the two apart.
    if (value == nullptr) return std::nullopt;
    std::string_view text(value);
    if (!utf8::is_valid(text)) return std::nullopt;
    return std::string(text);
}

template <typename T>
std::optional<T> parse_unsigned(std::string_view text) {
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    T value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        const auto digit = static_cast<T>(c - '0');
        // Tested before the multiplication so that the value cannot wrap. With 32 bits, 429496729
        // followed by 5 passes, since (4294967295 - 5) / 10 is 429496729; followed by 6 the bound
        // drops to 429496728 and the text is refused.
        if (value > (std::numeric_limits<T>::max() - digit) / 10) return std::nullopt;
        value = static_cast<T>(value * 10 + digit);
    }
    return value;
}

// The template's body is in this source file, so other files can link only against the types
// instantiated here.
template std::optional<std::uint32_t> parse_unsigned<std::uint32_t>(std::string_view);
template std::optional<std::uint64_t> parse_unsigned<std::uint64_t>(std::string_view);

std::string optional_path_debug(const std::optional<std::filesystem::path>& path) {
    if (!path) return "None";
    return "Some(" + path_debug(*path) + ")";
}

Result<Config> load_config_from_environment() {
    Config config;

    auto api_url = read_variable("AI_API_URL");
    if (!api_url) return missing("缺少 AI_API_URL 环境变量或配置文件");
    config.api_url = std::move(*api_url);

    auto api_key = read_variable("AI_API_KEY");
    if (!api_key) return missing("缺少 AI_API_KEY 环境变量");
    config.api_key = std::move(*api_key);

    auto search_model = read_variable("AI_SEARCH_MODEL_ID");
    // AI_MODEL_ID is read only when the first name is unset; an empty AI_SEARCH_MODEL_ID is kept
    // as it is.
    if (!search_model) search_model = read_variable("AI_MODEL_ID");
    if (!search_model) return missing("缺少 AI_SEARCH_MODEL_ID 或 AI_MODEL_ID 环境变量");
    config.search_model_id = std::move(*search_model);

    config.analysis_model_id = read_variable("AI_ANALYSIS_MODEL_ID");
    config.system_prompt = read_variable("AI_SYSTEM_PROMPT").value_or(std::string(DEFAULT_SYSTEM_PROMPT));
    config.split_prompt = read_variable("AI_SPLIT_PROMPT").value_or(std::string(DEFAULT_SPLIT_PROMPT));
    // Each setting not given keeps the record's own default.
    config.timeout = read_number("AI_TIMEOUT", config.timeout);
    config.stream = read_bool("AI_STREAM");
    config.filter_thinking = read_bool("AI_FILTER_THINKING");
    config.retry_count = read_number("AI_RETRY_COUNT", config.retry_count);
    config.analysis_retry_count = read_number("AI_ANALYSIS_RETRY_COUNT", config.analysis_retry_count);
    config.search_retry_count = read_number("AI_SEARCH_RETRY_COUNT", config.search_retry_count);
    config.log_level = ascii::upper(read_variable("AI_LOG_LEVEL").value_or(config.log_level));
    config.max_query_plan = read_number("AI_MAX_QUERY_PLAN", config.max_query_plan);

    auto http_api_key = read_http_api_key();
    if (!http_api_key) return tl::unexpected(http_api_key.error());
    config.http_api_key = std::move(*http_api_key);

    config.http_sse_heartbeat = read_number("AI_HTTP_SSE_HEARTBEAT", config.http_sse_heartbeat);
    config.http_max_sse_connections =
        read_number("AI_HTTP_MAX_SSE_CONNECTIONS", config.http_max_sse_connections);
    config.http_max_body_size = read_megabytes("AI_HTTP_MAX_BODY_SIZE", config.http_max_body_size);
    config.http_mcp_channel_capacity =
        read_number("AI_HTTP_MCP_CHANNEL_CAPACITY", config.http_mcp_channel_capacity);
    config.http_session_timeout = read_number("AI_HTTP_SESSION_TIMEOUT", config.http_session_timeout);
    config.max_buffer_size = read_number("AI_MAX_BUFFER_SIZE", config.max_buffer_size);
    config.max_query_length = read_number("AI_MAX_QUERY_LENGTH", config.max_query_length);

    // Runs last because it needs the finished record. AI_TIMEOUT=0 parses, is stored and reaches
    // this check, whereas "30s" does not parse and has already given way to the default.
    if (auto valid = validate_runtime_config(config); !valid) return tl::unexpected(valid.error());
    return config;
}

}  // namespace veltrin::detail
