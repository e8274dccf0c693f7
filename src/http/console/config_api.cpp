#include "http/console/config_api.h"

#include "core/config_validation.h"
#include "core/default_access_key.h"
#include "core/default_prompts.h"
#include "util/json_text.h"

namespace veltrin::http {
namespace {

using nlohmann::ordered_json;

template <typename T>
void take(const ordered_json& decoded, const char* key, T& field) {
    if (auto it = decoded.find(key); it != decoded.end()) field = it->get<T>();
}
template <typename T>
void take(const ordered_json& decoded, const char* key, std::optional<T>& field) {
    if (auto it = decoded.find(key); it != decoded.end()) field = it->get<T>();
}

}  // namespace

const strict_json::Schema& SaveConfigRequest::schema() {
    using strict_json::Presence;
    using strict_json::Schema;
    static const auto schema = [] {
        const auto text = Schema::string();
        const auto u64 = Schema::u64();
        const auto u32 = Schema::u32();
        const auto boolean = Schema::boolean();
        return Schema::structure("SaveConfigRequest", {
                                                          {"api_url", text, Presence::Required},
                                                          {"api_key", text, Presence::Required},
                                                          {"search_model_id", text, Presence::Required},
                                                          {"analysis_model_id", text, Presence::Optional},
                                                          {"timeout", u64, Presence::Required},
                                                          {"stream", boolean, Presence::Required},
                                                          {"filter_thinking", boolean, Presence::Required},
                                                          {"analysis_retry_count", u32, Presence::Required},
                                                          {"search_retry_count", u32, Presence::Required},
                                                          {"log_level", text, Presence::Required},
                                                          {"max_query_plan", u32, Presence::Required},
                                                          {"http_api_key", text, Presence::Required},
                                                          {"admin_password", text, Presence::Required},
                                                          {"system_prompt", text, Presence::Optional},
                                                          {"split_prompt", text, Presence::Optional},
                                                          {"http_max_body_size", u64, Presence::Optional},
                                                          {"max_buffer_size", u64, Presence::Optional},
                                                          {"max_query_length", u64, Presence::Optional},
                                                      });
    }();
    return *schema;
}

SaveConfigRequest SaveConfigRequest::from_json(const ordered_json& decoded) {
    SaveConfigRequest request;
    take(decoded, "api_url", request.api_url);
    take(decoded, "api_key", request.api_key);
    take(decoded, "search_model_id", request.search_model_id);
    take(decoded, "analysis_model_id", request.analysis_model_id);
    take(decoded, "timeout", request.timeout);
    take(decoded, "stream", request.stream);
    take(decoded, "filter_thinking", request.filter_thinking);
    take(decoded, "analysis_retry_count", request.analysis_retry_count);
    take(decoded, "search_retry_count", request.search_retry_count);
    take(decoded, "log_level", request.log_level);
    take(decoded, "max_query_plan", request.max_query_plan);
    take(decoded, "http_api_key", request.http_api_key);
    take(decoded, "admin_password", request.admin_password);
    take(decoded, "system_prompt", request.system_prompt);
    take(decoded, "split_prompt", request.split_prompt);
    take(decoded, "http_max_body_size", request.http_max_body_size);
    take(decoded, "max_buffer_size", request.max_buffer_size);
    take(decoded, "max_query_length", request.max_query_length);
    return request;
}

const strict_json::Schema& TestConnectionRequest::schema() {
    using strict_json::Presence;
    using strict_json::Schema;
    static const auto schema =
        Schema::structure("TestConnectionRequest", {
                                                       {"api_url", Schema::string(), Presence::Required},
                                                       {"api_key", Schema::string(), Presence::Required},
                                                   });
    return *schema;
}

TestConnectionRequest TestConnectionRequest::from_json(const ordered_json& decoded) {
    return TestConnectionRequest{decoded.at("api_url").get<std::string>(),
                                 decoded.at("api_key").get<std::string>()};
}

ConfigFile fallback_config_file() {
    ConfigFile file;
    file.search_model_id = "search-model";
    file.http_api_key = default_access_key();
    file.admin_password = default_access_key();
    file.http_max_body_size = 10485760;
    file.max_buffer_size = 10485760;
    file.max_query_length = 10000;
    return file;
}

ConsoleReply stored_config() {
    auto file = load_config_file();
    return ConsoleReply{200, to_compact_json(file ? *file : fallback_config_file()), std::nullopt};
}

ConfigFile config_file_from(const SaveConfigRequest& request) {
    ConfigFile file;
    file.api_url = request.api_url;
    file.api_key = request.api_key;
    file.search_model_id = request.search_model_id;
    file.analysis_model_id = request.analysis_model_id;
    file.timeout = request.timeout;
    file.stream = request.stream;
    file.filter_thinking = request.filter_thinking;
    file.retry_count = 1;
    file.analysis_retry_count = request.analysis_retry_count;
    file.search_retry_count = request.search_retry_count;
    file.log_level = request.log_level;
    file.max_query_plan = request.max_query_plan;
    file.http_api_key = request.http_api_key;
    file.admin_password = request.admin_password;
    file.system_prompt = request.system_prompt;
    file.split_prompt = request.split_prompt;
    file.http_max_body_size = request.http_max_body_size;
    file.max_buffer_size = request.max_buffer_size;
    file.max_query_length = request.max_query_length;
    return file;
}

ConsoleReply save_config(const SaveConfigRequest& request) {
    const ConfigFile file = config_file_from(request);
    // The file's own rules first, so that their messages come first; then what only the console refuses.
    if (auto valid = validate_console_save(file); !valid) return error_reply(400, valid.error().display());
    if (auto saved = save_config_file(file); !saved) return error_reply(400, saved.error().display());
    return message_reply("配置保存成功");
}

ConsoleReply default_prompts() {
    ordered_json body = ordered_json::object();
    body["system_prompt"] = DEFAULT_SYSTEM_PROMPT;
    body["split_prompt"] = DEFAULT_SPLIT_PROMPT;
    return ConsoleReply{200, json_text::compact(body), std::nullopt};
}

ConsoleReply check_connection_settings(const TestConnectionRequest& request) {
    if (!has_http_scheme(request.api_url)) {
        return error_reply(400, "API URL 必须以 http:// 或 https:// 开头");
    }
    // Only an empty key is refused: white space is content here.
    if (request.api_key.empty()) return error_reply(400, "API Key 不能为空");
    return message_reply("连接测试通过");
}

Result<Config> load_config_for_reload() {
    return load_config_file().map([](const ConfigFile& file) { return Config::from_file(file); });
}

}  // namespace veltrin::http
