#include "core/config_validation.h"

#include <fmt/format.h>

#include <string_view>

#include "util/log.h"
#include "util/utf8.h"

namespace veltrin {
namespace {

// The key is written into the Authorization header (a key file saved on Windows ends in "\r\n").
constexpr const char* API_KEY_CONTROL = "API Key 不能包含控制字符（如换行符）";

tl::unexpected<SearchError> fail(std::string message) {
    return tl::unexpected(SearchError::config(std::move(message)));
}

}  // namespace

bool has_http_scheme(std::string_view url) {
    return url.starts_with("http://") || url.starts_with("https://");
}

Result<void> validate_runtime_config(const Config& config) {
    if (config.api_url.empty()) return fail("API URL 不能为空");
    if (!has_http_scheme(config.api_url)) {
        return fail("API URL 必须以 http:// 或 https:// 开头: " + config.api_url);
    }
    if (config.api_key.empty()) return fail("API Key 不能为空");
    if (utf8::has_control_character(config.api_key)) return fail(API_KEY_CONTROL);
    if (config.search_model_id.empty()) return fail("搜索模型 ID 不能为空");
    if (config.analysis_model_id && config.analysis_model_id->empty())
        return fail("分析模型 ID 不能为空（如果设置）");
    if (config.system_prompt.find("{current_time}") == std::string::npos) {
        log::warn("系统提示词中缺少 {{current_time}} 占位符，时间注入功能将不可用");
    }
    if (config.timeout < 1 || config.timeout > 300) {
        return fail(fmt::format("超时时间必须在 1-300 秒之间: {}", config.timeout));
    }
    if (config.max_query_plan < 1 || config.max_query_plan > 1000) {
        return fail(fmt::format("最大子查询数必须在 1-1000 之间: {}", config.max_query_plan));
    }
    if (config.max_buffer_size < 1048576 || config.max_buffer_size > 104857600) {
        return fail(fmt::format("最大缓冲区大小必须在 1MB-100MB 之间: {} bytes", config.max_buffer_size));
    }
    if (config.max_query_length < 100 || config.max_query_length > 100000) {
        return fail(fmt::format("最大查询长度必须在 100-100000 字符之间: {}", config.max_query_length));
    }
    return {};
}

Result<void> validate_config_file(const ConfigFile& file) {
    if (file.api_url.empty()) return fail("API URL 不能为空");
    if (!has_http_scheme(file.api_url)) return fail("API URL 必须以 http:// 或 https:// 开头");
    if (file.api_key.empty()) return fail("API Key 不能为空");
    if (utf8::has_control_character(file.api_key)) return fail(API_KEY_CONTROL);
    if (file.search_model_id.empty()) return fail("搜索模型 ID 不能为空");
    if (file.timeout < 1 || file.timeout > 300) return fail("超时时间必须在 1-300 秒之间");
    return {};
}

}  // namespace veltrin
