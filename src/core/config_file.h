#pragma once

// The persisted configuration: config.json in the .veltrin folder of the user's profile folder.
// It is the preferred source at start-up and what the console reads, saves and reloads.

#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "core/common_settings.h"
#include "core/config_defaults.h"
#include "core/default_access_key.h"
#include "core/search_error.h"
#include "util/strict_json.h"

namespace veltrin {

// The record's keys, their order in the written file and how each may be missing are its field table
// (config_file.cpp); a new member needs a row there too. The defaults are the file's own (some differ
// from the environment defaults of Config): they apply to keys missing from the file.
struct ConfigFile : CommonSettings {
    std::uint64_t timeout = config_defaults::FILE_TIMEOUT_SECONDS;
    std::uint32_t max_query_plan = config_defaults::FILE_MAX_QUERY_PLAN;
    std::string http_api_key{default_access_key()};
    std::string admin_password{default_access_key()};
    std::optional<std::string> system_prompt;
    std::optional<std::string> split_prompt;
    std::optional<std::uint64_t> http_max_body_size;
    std::optional<std::uint64_t> max_buffer_size;
    std::optional<std::uint64_t> max_query_length;

    friend bool operator==(const ConfigFile&, const ConfigFile&) = default;
};

// The .veltrin folder of the profile folder, or the configuration error "无法获取用户主目录".
Result<std::filesystem::path> config_folder();
// config_folder() joined with "config.json".
Result<std::filesystem::path> config_file_path();

// Reads, parses and checks (validate_config_file) the file. Every failure is a configuration error
// naming the step: "配置文件不存在: …", "读取配置文件失败: …", "解析配置文件失败: …", or the check's
// own message. Logs nothing.
Result<ConfigFile> load_config_file();

// The file holds keys: when users other than its owner may read or write it (mode & 077), logs WARN
// "配置文件 {path} 的权限为 {mode}，其他用户可以读取其中的密钥，请执行: chmod 600 {path}" and returns true.
// The file is still used: refusing it would stop servers that have run from it for years. Called where
// a file is put in use (start-up and each reload), not where it is merely read for a form.
bool warn_if_readable_by_others(const std::filesystem::path& file);

// Checks the record (validate_config_file; nothing is written when it fails), creates the folder when
// missing, and replaces config.json atomically (mode 0600). Logs "配置已保存到: …" at INFO on success.
Result<void> save_config_file(const ConfigFile& file);

// The record as one compact JSON object, keys in field order, absent optional fields left out.
std::string to_compact_json(const ConfigFile& file);

// Who reads the record: a file on disk (required keys, defaulted keys, optional keys), or the console's
// save, which must send every field its form edits (retry_count is not one) and may leave out or null
// only the optional ones.
enum class ConfigReader { File, ConsoleSave };

// The schema of the record for `reader`, built from the record's one field table.
const strict_json::Schema& config_file_schema(ConfigReader reader);
// The record from a value decode()d with either schema: the fields it holds, defaults for the rest.
ConfigFile config_file_from_decoded(const nlohmann::ordered_json& decoded);

// The debug form of a path: double-quoted with backslashes, quotes and control characters escaped.
std::string path_debug(const std::filesystem::path& path);

namespace detail {
// The written form: pretty-printed with a two-space indent, no final line feed.
std::string serialize_config_file(const ConfigFile& file);
// Typed decoding of the file's text. The error text is the JSON reader's message with its position,
// e.g. "missing field `api_key` at line 4 column 1".
tl::expected<ConfigFile, std::string> parse_config_file(std::string_view text);
// The load and save steps against an explicit file path (the public functions find it first).
Result<ConfigFile> load_config_file_at(const std::filesystem::path& file);
Result<void> save_config_file_at(const std::filesystem::path& folder, const ConfigFile& file);
}  // namespace detail

}  // namespace veltrin
