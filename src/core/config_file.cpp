#include "core/config_file.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <string_view>

#include "core/config_validation.h"
#include "platform/files.h"
#include "platform/profile_folder.h"
#include "util/json_text.h"
#include "util/log.h"
#include "util/strict_json.h"
#include "util/utf8.h"

namespace veltrin {
namespace {

using nlohmann::ordered_json;

tl::unexpected<SearchError> fail(std::string message) {
    return tl::unexpected(SearchError::config(std::move(message)));
}

// Keys in field order; absent optional fields are left out rather than written as null.
ordered_json to_ordered_json(const ConfigFile& file) {
    ordered_json j = ordered_json::object();
    j["api_url"] = file.api_url;
    j["api_key"] = file.api_key;
    j["search_model_id"] = file.search_model_id;
    if (file.analysis_model_id) j["analysis_model_id"] = *file.analysis_model_id;
    j["timeout"] = file.timeout;
    j["stream"] = file.stream;
    j["filter_thinking"] = file.filter_thinking;
    j["retry_count"] = file.retry_count;
    j["analysis_retry_count"] = file.analysis_retry_count;
    j["search_retry_count"] = file.search_retry_count;
    j["log_level"] = file.log_level;
    j["max_query_plan"] = file.max_query_plan;
    j["http_api_key"] = file.http_api_key;
    j["admin_password"] = file.admin_password;
    if (file.system_prompt) j["system_prompt"] = *file.system_prompt;
    if (file.split_prompt) j["split_prompt"] = *file.split_prompt;
    if (file.http_max_body_size) j["http_max_body_size"] = *file.http_max_body_size;
    if (file.max_buffer_size) j["max_buffer_size"] = *file.max_buffer_size;
    if (file.max_query_length) j["max_query_length"] = *file.max_query_length;
    return j;
}

const strict_json::Schema& config_file_schema() {
    using strict_json::Presence;
    using strict_json::Schema;
    static const auto schema = [] {
        const auto text = Schema::string();
        const auto u64 = Schema::u64();
        const auto u32 = Schema::u32();
        const auto boolean = Schema::boolean();
        return Schema::structure("ConfigFile", {
                                                   {"api_url", text, Presence::Required},
                                                   {"api_key", text, Presence::Required},
                                                   {"search_model_id", text, Presence::Required},
                                                   {"analysis_model_id", text, Presence::Optional},
                                                   {"timeout", u64, Presence::Defaulted},
                                                   {"stream", boolean, Presence::Defaulted},
                                                   {"filter_thinking", boolean, Presence::Defaulted},
                                                   {"retry_count", u32, Presence::Defaulted},
                                                   {"analysis_retry_count", u32, Presence::Defaulted},
                                                   {"search_retry_count", u32, Presence::Defaulted},
                                                   {"log_level", text, Presence::Defaulted},
                                                   {"max_query_plan", u32, Presence::Defaulted},
                                                   {"http_api_key", text, Presence::Defaulted},
                                                   {"admin_password", text, Presence::Defaulted},
                                                   {"system_prompt", text, Presence::Optional},
                                                   {"split_prompt", text, Presence::Optional},
                                                   {"http_max_body_size", u64, Presence::Optional},
                                                   {"max_buffer_size", u64, Presence::Optional},
                                                   {"max_query_length", u64, Presence::Optional},
                                               });
    }();
    return *schema;
}

// Copies the decoded value of `key` into `field` when the input had it; otherwise the field keeps the
// record's default (or stays absent, for optional fields).
template <typename T>
void take(const ordered_json& decoded, const char* key, T& field) {
    if (auto it = decoded.find(key); it != decoded.end()) field = it->get<T>();
}
template <typename T>
void take(const ordered_json& decoded, const char* key, std::optional<T>& field) {
    if (auto it = decoded.find(key); it != decoded.end()) field = it->get<T>();
}

}  // namespace

std::string path_debug(const std::filesystem::path& path) { return debug_quote(path.native()); }

Result<std::filesystem::path> config_folder() {
    auto profile = platform::profile_folder();
    if (!profile) return fail("无法获取用户主目录");
    return *profile / ".veltrin";
}

Result<std::filesystem::path> config_file_path() {
    return config_folder().map([](const std::filesystem::path& folder) { return folder / "config.json"; });
}

Result<ConfigFile> load_config_file() {
    auto path = config_file_path();
    if (!path) return tl::unexpected(path.error());
    return detail::load_config_file_at(*path);
}

Result<void> save_config_file(const ConfigFile& file) {
    // Checked before the folder is looked up, so an invalid record never touches the disk.
    if (auto valid = validate_config_file(file); !valid) return valid;
    auto folder = config_folder();
    if (!folder) return tl::unexpected(folder.error());
    return detail::save_config_file_at(*folder, file);
}

std::string to_compact_json(const ConfigFile& file) { return json_text::compact(to_ordered_json(file)); }

namespace detail {

tl::expected<ConfigFile, std::string> parse_config_file(std::string_view text) {
    auto decoded = strict_json::decode(text, config_file_schema());
    if (!decoded) return tl::unexpected(decoded.error().display());
    ConfigFile file;
    take(*decoded, "api_url", file.api_url);
    take(*decoded, "api_key", file.api_key);
    take(*decoded, "search_model_id", file.search_model_id);
    take(*decoded, "analysis_model_id", file.analysis_model_id);
    take(*decoded, "timeout", file.timeout);
    take(*decoded, "stream", file.stream);
    take(*decoded, "filter_thinking", file.filter_thinking);
    take(*decoded, "retry_count", file.retry_count);
    take(*decoded, "analysis_retry_count", file.analysis_retry_count);
    take(*decoded, "search_retry_count", file.search_retry_count);
    take(*decoded, "log_level", file.log_level);
    take(*decoded, "max_query_plan", file.max_query_plan);
    take(*decoded, "http_api_key", file.http_api_key);
    take(*decoded, "admin_password", file.admin_password);
    take(*decoded, "system_prompt", file.system_prompt);
    take(*decoded, "split_prompt", file.split_prompt);
    take(*decoded, "http_max_body_size", file.http_max_body_size);
    take(*decoded, "max_buffer_size", file.max_buffer_size);
    take(*decoded, "max_query_length", file.max_query_length);
    return file;
}

std::string serialize_config_file(const ConfigFile& file) { return json_text::pretty(to_ordered_json(file)); }

Result<ConfigFile> load_config_file_at(const std::filesystem::path& path) {
    if (!platform::path_exists(path)) return fail("配置文件不存在: " + path_debug(path));
    auto bytes = platform::read_file(path);
    if (!bytes) return fail("读取配置文件失败: " + bytes.error().text());
    if (!utf8::is_valid(*bytes)) return fail("读取配置文件失败: stream did not contain valid UTF-8");
    auto parsed = parse_config_file(*bytes);
    if (!parsed) return fail("解析配置文件失败: " + parsed.error());
    if (auto valid = validate_config_file(*parsed); !valid) return tl::unexpected(valid.error());
    return std::move(*parsed);
}

Result<void> save_config_file_at(const std::filesystem::path& folder, const ConfigFile& file) {
    if (auto valid = validate_config_file(file); !valid) return valid;
    if (auto created = platform::create_private_directories(folder); !created) {
        return fail("创建配置目录失败: " + created.error().text());
    }
    // Strict: a text that is not valid UTF-8 fails the save, it is never silently altered.
    auto text = json_text::pretty_strict(to_ordered_json(file));
    if (!text) return fail("序列化配置失败: " + text.error());
    const auto path = folder / "config.json";
    if (auto written = platform::replace_file_atomically(path, *text); !written) {
        return fail("写入配置文件失败: " + written.error().text());
    }
    log::info("配置已保存到: {}", path_debug(path));
    return {};
}

}  // namespace detail
}  // namespace veltrin
