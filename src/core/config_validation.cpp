/*
 * Holds the rules a configuration must meet and builds the messages for the ones it breaks. Each
 * validator stops at the first broken rule, so the order of checks decides which message the user
 * sees. The file check is the loosest, the console save adds limits on top of it, and the runtime
 * check works on the finished Config.
 */
#include "core/config_validation.h"

#include <fmt/format.h>

#include <optional>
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

std::string SettingRange::rule() const {
    switch (unit) {
        case Unit::Seconds:
            return fmt::format("{}必须在 {}-{} 秒之间", label, min, max);
        case Unit::Characters:
            return fmt::format("{}必须在 {}-{} 字符之间", label, min, max);
        case Unit::Bytes:
            // Whole-number division: bounds of 1048576 and 104857600 read as 1MB-100MB, and a
            // bound that is not a whole megabyte would be shown rounded down.
            return fmt::format("{}必须在 {}MB-{}MB 之间", label, min / config_defaults::BYTES_PER_MEGABYTE,
                               max / config_defaults::BYTES_PER_MEGABYTE);
        case Unit::None:
            break;
    }
    return fmt::format("{}必须在 {}-{} 之间", label, min, max);
}

std::string SettingRange::broken_by(std::uint64_t value) const {
    // The value stays in bytes because in megabytes 104857601 would also read as 100 and seem to
    // be within the limit.
    return fmt::format("{}: {}{}", rule(), value, unit == Unit::Bytes ? " bytes" : "");
}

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
    // An absent analysis model is accepted; only one that is set but empty is an error.
    if (config.analysis_model_id && config.analysis_model_id->empty())
        return fail("分析模型 ID 不能为空（如果设置）");
    // Only warns, since the prompt still works without the time. The doubled braces below are
    // fmt's escape for literal ones.
    if (config.system_prompt.find("{current_time}") == std::string::npos) {
        log::warn("系统提示词中缺少 {{current_time}} 占位符，时间注入功能将不可用");
    }
    if (!TIMEOUT_RANGE.contains(config.timeout)) return fail(TIMEOUT_RANGE.broken_by(config.timeout));
    // Config::from_file has already clamped this and the next two settings, so these refusals
    // matter for a Config built another way.
    if (!QUERY_PLAN_RANGE.contains(config.max_query_plan)) {
        return fail(QUERY_PLAN_RANGE.broken_by(config.max_query_plan));
    }
    if (!BUFFER_SIZE_RANGE.contains(config.max_buffer_size)) {
        return fail(BUFFER_SIZE_RANGE.broken_by(config.max_buffer_size));
    }
    if (!QUERY_LENGTH_RANGE.contains(config.max_query_length)) {
        return fail(QUERY_LENGTH_RANGE.broken_by(config.max_query_length));
    }
    return {};
}

Result<void> validate_config_file(const ConfigFile& file) {
    if (file.api_url.empty()) return fail("API URL 不能为空");
    if (!has_http_scheme(file.api_url)) return fail("API URL 必须以 http:// 或 https:// 开头");
    if (file.api_key.empty()) return fail("API Key 不能为空");
    if (utf8::has_control_character(file.api_key)) return fail(API_KEY_CONTROL);
    if (file.search_model_id.empty()) return fail("搜索模型 ID 不能为空");
    // Refused here because Config::from_file copies the timeout unclamped, whereas it brings
    // max_query_plan and the sizes into range itself.
    if (!TIMEOUT_RANGE.contains(file.timeout)) return fail(TIMEOUT_RANGE.rule());
    return {};
}

// Stricter than loading: what a hand-written file gets clamped or replaced by a default is refused
// here, so the console user can correct it.
Result<void> validate_console_save(const ConfigFile& file) {
    if (auto valid = validate_config_file(file); !valid) return valid;
    const struct {
        const SettingRange& range;
        std::uint64_t value;
    } counts[] = {
        {ANALYSIS_RETRY_RANGE, file.analysis_retry_count},
        {SEARCH_RETRY_RANGE, file.search_retry_count},
        {QUERY_PLAN_RANGE, file.max_query_plan},
    };
    for (const auto& count : counts) {
        if (!count.range.contains(count.value)) return fail(count.range.broken_by(count.value));
    }
    // An empty key would let in every client that sends an empty one; an empty password likewise.
    if (file.http_api_key.empty()) return fail("HTTP API Key 不能为空");
    if (file.admin_password.empty()) return fail("管理员密码不能为空");
    const struct {
        const SettingRange& range;
        const std::optional<std::uint64_t>& value;
    } sizes[] = {
        {BODY_SIZE_RANGE, file.http_max_body_size},
        {BUFFER_SIZE_RANGE, file.max_buffer_size},
        {QUERY_LENGTH_RANGE, file.max_query_length},
    };
    for (const auto& size : sizes) {
        // An absent size passes, because Config::from_file then supplies the default.
        if (size.value && !size.range.contains(*size.value)) return fail(size.range.broken_by(*size.value));
    }
    return {};
}

}  // namespace veltrin
