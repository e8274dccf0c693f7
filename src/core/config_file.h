#pragma once

// The persisted configuration: config.json in the .veltrin folder of the user's profile folder.
// It is the preferred source at start-up and what the console reads, saves and reloads.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/default_access_key.h"
#include "core/search_error.h"

namespace veltrin {

// Field order is the key order of the written file. The defaults are the file's own (they differ from
// the environment defaults of Config): they apply to keys missing from the file.
struct ConfigFile {
    std::string api_url;
    std::string api_key;
    std::string search_model_id;
    std::optional<std::string> analysis_model_id;
    std::uint64_t timeout = 180;
    bool stream = true;
    bool filter_thinking = true;
    std::uint32_t retry_count = 1;
    std::uint32_t analysis_retry_count = 1;
    std::uint32_t search_retry_count = 0;
    std::string log_level = "INFO";
    std::uint32_t max_query_plan = 10;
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

// Checks the record (validate_config_file; nothing is written when it fails), creates the folder when
// missing, and replaces config.json atomically (mode 0600). Logs "配置已保存到: …" at INFO on success.
Result<void> save_config_file(const ConfigFile& file);

// The record as one compact JSON object, keys in field order, absent optional fields left out.
std::string to_compact_json(const ConfigFile& file);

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
