#pragma once

// The rule sets that decide whether a configuration may be used. Each returns the first broken rule as
// a configuration error; the rules and their order are fixed. The ranges of the numeric settings (bounds
// from config_defaults.h) serve every source: the environment's rules, the console's save and the file's
// load.

#include <cstdint>
#include <string>
#include <string_view>

#include "core/config.h"
#include "core/config_defaults.h"
#include "core/config_file.h"
#include "core/search_error.h"

namespace veltrin {

// The inclusive range of a numeric setting, and how its rule reads.
struct SettingRange {
    enum class Unit { None, Seconds, Characters, Bytes };
    std::string_view field;  // the file's key
    std::string_view label;  // the setting's name in the rule's text
    std::uint64_t min;
    std::uint64_t max;
    Unit unit;

    bool contains(std::uint64_t value) const { return value >= min && value <= max; }
    // "超时时间必须在 1-300 秒之间", "最大缓冲区大小必须在 1MB-100MB 之间", ...
    std::string rule() const;
    // The rule followed by the value: "最大子查询数必须在 1-1000 之间: 0", "…: 20 bytes".
    std::string broken_by(std::uint64_t value) const;
};

inline constexpr SettingRange TIMEOUT_RANGE{"timeout", "超时时间", config_defaults::TIMEOUT_SECONDS_MIN,
                                            config_defaults::TIMEOUT_SECONDS_MAX,
                                            SettingRange::Unit::Seconds};
inline constexpr SettingRange QUERY_PLAN_RANGE{"max_query_plan", "最大子查询数",
                                               config_defaults::QUERY_PLAN_MIN,
                                               config_defaults::QUERY_PLAN_MAX, SettingRange::Unit::None};
inline constexpr SettingRange BUFFER_SIZE_RANGE{"max_buffer_size", "最大缓冲区大小",
                                                config_defaults::SIZE_BYTES_MIN,
                                                config_defaults::SIZE_BYTES_MAX, SettingRange::Unit::Bytes};
inline constexpr SettingRange QUERY_LENGTH_RANGE{
    "max_query_length", "最大查询长度", config_defaults::QUERY_LENGTH_MIN, config_defaults::QUERY_LENGTH_MAX,
    SettingRange::Unit::Characters};
// The console's form offers these: a retry count in the billions turns one failing provider into a search
// that never ends, and a body limit of 0 refuses every request with a body, the sign-in included.
inline constexpr SettingRange ANALYSIS_RETRY_RANGE{
    "analysis_retry_count", "分析重试次数", config_defaults::RETRY_COUNT_MIN,
    config_defaults::RETRY_COUNT_MAX, SettingRange::Unit::None};
inline constexpr SettingRange SEARCH_RETRY_RANGE{"search_retry_count", "搜索重试次数",
                                                 config_defaults::RETRY_COUNT_MIN,
                                                 config_defaults::RETRY_COUNT_MAX, SettingRange::Unit::None};
inline constexpr SettingRange BODY_SIZE_RANGE{"http_max_body_size", "HTTP 最大请求体大小",
                                              config_defaults::SIZE_BYTES_MIN,
                                              config_defaults::SIZE_BYTES_MAX, SettingRange::Unit::Bytes};

// Whether `url` begins with "http://" or "https://" (exact bytes, case-sensitive): the scheme rule of
// both sets, also used by the console's connection check.
bool has_http_scheme(std::string_view url);

// For a Config built from the environment. Also checks the search-engine limits. May write one WARN
// line (a system prompt without the "{current_time}" placeholder), which does not fail the check.
Result<void> validate_runtime_config(const Config& config);

// Both refuse an API key holding a control character (it goes into a request header), naming the setting
// and never showing the value.

// For a ConfigFile, after parsing and before saving (the console's save goes through it too). Reads only
// api_url, api_key, search_model_id and timeout. Logs nothing.
Result<void> validate_config_file(const ConfigFile& file);

// What the console may save: validate_config_file, then the settings that would open the server or stop
// it from working, in field order: the retry counts, max_query_plan, a non-empty http_api_key and
// admin_password, and the sizes and query length when given. Each message names the setting. Logs
// nothing.
Result<void> validate_console_save(const ConfigFile& file);

}  // namespace veltrin
