/*
 * Answers the console's configuration calls from the file on disk. A save travels from the decoded
 * body through config_file_from, which fixes the retry count, to validation and then to the write.
 * A reload starts separately by reading the file back into a Config, so saving alone leaves the
 * running settings as they are.
 */
#include "http/console/config_api.h"

#include "core/config_validation.h"
#include "core/default_prompts.h"
#include "util/json_text.h"

namespace veltrin::http {
namespace {

using nlohmann::ordered_json;

}  // namespace

const strict_json::Schema& SaveConfigRequest::schema() {
    return config_file_schema(ConfigReader::ConsoleSave);
}

SaveConfigRequest SaveConfigRequest::from_json(const ordered_json& decoded) {
    return SaveConfigRequest{config_file_from_decoded(decoded)};
}

const strict_json::Schema& TestConnectionRequest::schema() {
    using strict_json::Presence;
    using strict_json::Schema;
    // Built on the first call and shared afterwards; the language makes this initialisation
    // thread-safe.
    static const auto schema =
        Schema::structure("TestConnectionRequest", {
                                                       {"api_url", Schema::string(), Presence::Required},
                                                       {"api_key", Schema::string(), Presence::Required},
                                                   });
    return *schema;
}

// at() throws on a missing key and get() on a wrong type, so the value must have passed schema()
// first.
TestConnectionRequest TestConnectionRequest::from_json(const ordered_json& decoded) {
    return TestConnectionRequest{decoded.at("api_url").get<std::string>(),
                                 decoded.at("api_key").get<std::string>()};
}

// Fields not assigned here keep the initial values of ConfigFile.
ConfigFile fallback_config_file() {
    ConfigFile file;
    file.search_model_id = config_defaults::FALLBACK_SEARCH_MODEL_ID;
    file.http_max_body_size = config_defaults::MAX_BODY_SIZE;
    file.max_buffer_size = config_defaults::MAX_BUFFER_SIZE;
    file.max_query_length = config_defaults::MAX_QUERY_LENGTH;
    return file;
}

ConsoleReply stored_config() {
    auto file = load_config_file();
    return ConsoleReply{200, to_compact_json(file ? *file : fallback_config_file()), std::nullopt};
}

ConfigFile config_file_from(const SaveConfigRequest& request) {
    // The request derives from ConfigFile, so this copies its base part, and any retry_count it
    // carries is then overwritten.
    ConfigFile file = request;
    file.retry_count = config_defaults::RETRY_COUNT;
    return file;
}

ConsoleReply save_config(const SaveConfigRequest& request) {
    const ConfigFile file = config_file_from(request);
    // The file's own rules first, so that their messages come first; then what only the console refuses.
    if (auto valid = validate_console_save(file); !valid) return error_reply(400, valid.error().display());
    // Reached only with a valid record, so a refused one never replaces the stored file. A failed
    // write is also answered with 400.
    if (auto saved = save_config_file(file); !saved) return error_reply(400, saved.error().display());
    return message_reply("配置保存成功");
}

ConsoleReply default_prompts() {
    // An ordered object keeps insertion order, so system_prompt comes first in the reply.
    ordered_json body = ordered_json::object();
    body["system_prompt"] = DEFAULT_SYSTEM_PROMPT;
    body["split_prompt"] = DEFAULT_SPLIT_PROMPT;
    return ConsoleReply{200, json_text::compact(body), std::nullopt};
}

// Stops at the first fault: a request with both a bad address and an empty key hears only about
// the address.
ConsoleReply check_connection_settings(const TestConnectionRequest& request) {
    if (!has_http_scheme(request.api_url)) {
        return error_reply(400, "API URL 必须以 http:// 或 https:// 开头");
    }
    // Only an empty key is refused: white space is content here.
    if (request.api_key.empty()) return error_reply(400, "API Key 不能为空");
    return message_reply("连接测试通过");
}

Result<Config> load_config_for_reload() {
    auto file = load_config_file();
    if (!file) return tl::unexpected(file.error());
    // Runs only after a successful load and does not affect the result; without a path the check
    // is skipped.
    if (auto path = config_file_path()) warn_if_readable_by_others(*path);
    return Config::from_file(*file);
}

}  // namespace veltrin::http
