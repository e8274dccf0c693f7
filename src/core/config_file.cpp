/*
 * Turns config.json into a ConfigFile and back, with the FIELDS table driving the schemas, the
 * decoding and the writing alike. A load goes from path to existence check, bounded read, UTF-8
 * check, schema decoding, record and validation, and the first step that fails ends it with its
 * own message. A save validates, creates the folder, serializes strictly and then replaces the
 * file, so a refused record leaves the old file as it was. The public load and save only find the
 * location; the detail functions do the work on an explicit path.
 */
#include "core/config_file.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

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

// Far beyond any real configuration (the prompts live here, and a query is at most 100000 characters),
// yet a file that is not one cannot exhaust memory.
constexpr std::size_t MAX_CONFIG_FILE_BYTES = 16 * 1024 * 1024;

tl::unexpected<SearchError> fail(std::string message) {
    return tl::unexpected(SearchError::config(std::move(message)));
}

// Matches the exact type only: a const or reference-qualified optional yields false, so callers
// apply std::remove_cvref_t first.
template <typename T>
constexpr bool is_optional = false;
template <typename T>
constexpr bool is_optional<std::optional<T>> = true;

using strict_json::Presence;

// The record's one field list, in key order. `in_file` is how a file treats a missing key (Defaulted:
// the member's initializer applies); `saved` says whether the console's save carries the field, always
// as a required key unless the member is optional.
struct FieldRow {
    std::string_view name;
    // One alternative per member type in use. Pointers to members inherited from CommonSettings
    // convert to ConfigFile pointers here. A field of a new type needs an alternative here and a
    // branch in schema_of.
    std::variant<std::string ConfigFile::*, std::optional<std::string> ConfigFile::*,
                 std::uint64_t ConfigFile::*, std::optional<std::uint64_t> ConfigFile::*,
                 std::uint32_t ConfigFile::*, bool ConfigFile::*>
        member;
    Presence in_file;
    bool saved;
};

// Row order is the key order of the written file. A ConfigFile member without a row still compiles
// but is neither read nor written.
constexpr FieldRow FIELDS[] = {
    {"api_url", &ConfigFile::api_url, Presence::Required, true},
    {"api_key", &ConfigFile::api_key, Presence::Required, true},
    {"search_model_id", &ConfigFile::search_model_id, Presence::Required, true},
    {"analysis_model_id", &ConfigFile::analysis_model_id, Presence::Optional, true},
    {"timeout", &ConfigFile::timeout, Presence::Defaulted, true},
    {"stream", &ConfigFile::stream, Presence::Defaulted, true},
    {"filter_thinking", &ConfigFile::filter_thinking, Presence::Defaulted, true},
    // The console never offers it: a save keeps the default.
    {"retry_count", &ConfigFile::retry_count, Presence::Defaulted, false},
    {"analysis_retry_count", &ConfigFile::analysis_retry_count, Presence::Defaulted, true},
    {"search_retry_count", &ConfigFile::search_retry_count, Presence::Defaulted, true},
    {"log_level", &ConfigFile::log_level, Presence::Defaulted, true},
    {"max_query_plan", &ConfigFile::max_query_plan, Presence::Defaulted, true},
    {"http_api_key", &ConfigFile::http_api_key, Presence::Defaulted, true},
    {"admin_password", &ConfigFile::admin_password, Presence::Defaulted, true},
    {"system_prompt", &ConfigFile::system_prompt, Presence::Optional, true},
    {"split_prompt", &ConfigFile::split_prompt, Presence::Optional, true},
    {"http_max_body_size", &ConfigFile::http_max_body_size, Presence::Optional, true},
    {"max_buffer_size", &ConfigFile::max_buffer_size, Presence::Optional, true},
    {"max_query_length", &ConfigFile::max_query_length, Presence::Optional, true},
};

template <typename T>
std::shared_ptr<const strict_json::Schema> schema_of() {
    using strict_json::Schema;
    // The schema describes only the inner type; that the key may be missing is expressed by the
    // field's Presence.
    if constexpr (is_optional<T>) {
        return schema_of<typename T::value_type>();
    } else if constexpr (std::is_same_v<T, std::string>) {
        return Schema::string();
    } else if constexpr (std::is_same_v<T, std::uint64_t>) {
        return Schema::u64();
    } else if constexpr (std::is_same_v<T, std::uint32_t>) {
        // Kept apart from u64 because the later get<std::uint32_t>() narrows without a check:
        // 4294967296 would become 0.
        return Schema::u32();
    } else {
        static_assert(std::is_same_v<T, bool>);
        return Schema::boolean();
    }
}

// Builds the schema for one reader. For a console save, a row with `saved` false gets no field at
// all, so config_file_from_decoded leaves that member at its default.
std::shared_ptr<const strict_json::Schema> schema_for(ConfigReader reader, std::string name) {
    std::vector<strict_json::Field> fields;
    for (const FieldRow& row : FIELDS) {
        std::visit(
            [&](auto member) {
                using T = std::remove_cvref_t<decltype(std::declval<ConfigFile&>().*member)>;
                if (reader == ConfigReader::File) {
                    fields.push_back({std::string(row.name), schema_of<T>(), row.in_file});
                } else if (row.saved) {
                    // in_file is ignored here: timeout, Defaulted in a file, becomes Required in a
                    // save, while system_prompt stays Optional.
                    const auto presence = is_optional<T> ? Presence::Optional : Presence::Required;
                    fields.push_back({std::string(row.name), schema_of<T>(), presence});
                }
            },
            row.member);
    }
    return strict_json::Schema::structure(std::move(name), std::move(fields));
}

// Keys in field order; absent optional fields are left out rather than written as null.
ordered_json to_ordered_json(const ConfigFile& file) {
    // Writes every row whatever its `saved` flag, so a record from a console save puts retry_count
    // in the file with its default of 1.
    ordered_json j = ordered_json::object();
    for (const FieldRow& row : FIELDS) {
        std::visit(
            [&](auto member) {
                const auto& value = file.*member;
                if constexpr (is_optional<std::remove_cvref_t<decltype(value)>>) {
                    // Only an absent optional is skipped; one holding an empty string is written
                    // as "" and so stays distinct from a missing key.
                    if (value) j[row.name] = *value;
                } else {
                    j[row.name] = value;
                }
            },
            row.member);
    }
    return j;
}

}  // namespace

std::string path_debug(const std::filesystem::path& path) { return debug_quote(path.native()); }

Result<std::filesystem::path> config_folder() {
    auto profile = platform::profile_folder();
    if (!profile) return fail("无法获取用户主目录");
    return *profile / ".veltrin";
}

// map leaves a failed folder lookup as it is, so the caller gets the profile folder error
// unchanged.
Result<std::filesystem::path> config_file_path() {
    return config_folder().map([](const std::filesystem::path& folder) { return folder / "config.json"; });
}

Result<ConfigFile> load_config_file() {
    auto path = config_file_path();
    if (!path) return tl::unexpected(path.error());
    return detail::load_config_file_at(*path);
}

bool warn_if_readable_by_others(const std::filesystem::path& file) {
    // 077 covers the group and other bits: 0644 leaves 044 and warns, 0600 leaves 0 and does not.
    // When no mode can be obtained the answer is also false.
    const std::optional<std::uint32_t> mode = platform::permission_bits(file);
    if (!mode || (*mode & 077) == 0) return false;
    log::warn("配置文件 {} 的权限为 {:04o}，其他用户可以读取其中的密钥，请执行: chmod 600 {}", file.string(),
              *mode, file.string());
    return true;
}

// Applies only the file's own rules. The limits on counts and sizes and the non-empty password are
// in validate_console_save, which a caller saving console input has to run itself.
Result<void> save_config_file(const ConfigFile& file) {
    // Checked before the folder is looked up, so an invalid record never touches the disk.
    if (auto valid = validate_config_file(file); !valid) return valid;
    auto folder = config_folder();
    if (!folder) return tl::unexpected(folder.error());
    return detail::save_config_file_at(*folder, file);
}

std::string to_compact_json(const ConfigFile& file) { return json_text::compact(to_ordered_json(file)); }

// Both schemas are built on the first call, whichever reader asks; initialization of the statics
// is thread-safe, and the returned reference stays valid while the program runs.
const strict_json::Schema& config_file_schema(ConfigReader reader) {
    // Named for the error texts: "expected struct ConfigFile", "expected struct SaveConfigRequest".
    static const auto file = schema_for(ConfigReader::File, "ConfigFile");
    static const auto save = schema_for(ConfigReader::ConsoleSave, "SaveConfigRequest");
    return reader == ConfigReader::File ? *file : *save;
}

// Expects a value that has passed one of the two schemas: get throws on a mismatch such as text
// where a number is due, and nothing here catches it.
ConfigFile config_file_from_decoded(const nlohmann::ordered_json& decoded) {
    ConfigFile file;
    for (const FieldRow& row : FIELDS) {
        const auto it = decoded.find(row.name);
        if (it == decoded.end()) continue;  // the member keeps its default, or stays absent
        std::visit(
            [&](auto member) {
                auto& field = file.*member;
                using T = std::remove_cvref_t<decltype(field)>;
                if constexpr (is_optional<T>) {
                    // Reading the inner type and assigning it makes the optional present, even for
                    // an empty string or 0.
                    field = it->template get<typename T::value_type>();
                } else {
                    field = it->template get<T>();
                }
            },
            row.member);
    }
    return file;
}

namespace detail {

// Checks structure and types only, so an empty api_url parses; load_config_file_at validates
// afterwards. The error is plain text so that the caller can add its own prefix.
tl::expected<ConfigFile, std::string> parse_config_file(std::string_view text) {
    auto decoded = strict_json::decode(text, config_file_schema(ConfigReader::File));
    if (!decoded) return tl::unexpected(decoded.error().display());
    return config_file_from_decoded(*decoded);
}

// save_config_file_at does not go through here: it uses pretty_strict, which can report an error.
std::string serialize_config_file(const ConfigFile& file) { return json_text::pretty(to_ordered_json(file)); }

Result<ConfigFile> load_config_file_at(const std::filesystem::path& path) {
    // Tested first so that a missing file gets its own message; one that disappears after this
    // test is reported as a read failure.
    if (!platform::path_exists(path)) return fail("配置文件不存在: " + path_debug(path));
    auto bytes = platform::read_file(path, MAX_CONFIG_FILE_BYTES);
    if (!bytes) return fail("读取配置文件失败: " + bytes.error().text());
    // Done before parsing so that bad bytes count as a read failure, not as a JSON error.
    if (!utf8::is_valid(*bytes)) return fail("读取配置文件失败: stream did not contain valid UTF-8");
    auto parsed = parse_config_file(*bytes);
    if (!parsed) return fail("解析配置文件失败: " + parsed.error());
    if (auto valid = validate_config_file(*parsed); !valid) return tl::unexpected(valid.error());
    // The two expected types differ in their error type, so the record is moved out explicitly to
    // avoid copying its strings.
    return std::move(*parsed);
}

Result<void> save_config_file_at(const std::filesystem::path& folder, const ConfigFile& file) {
    // Repeated because this function can be called directly, without save_config_file's earlier
    // check.
    if (auto valid = validate_config_file(file); !valid) return valid;
    if (auto created = platform::create_private_directories(folder); !created) {
        return fail("创建配置目录失败: " + created.error().text());
    }
    // Strict: a text that is not valid UTF-8 fails the save, it is never silently altered.
    auto text = json_text::pretty_strict(to_ordered_json(file));
    // The folder may already have been created at this point, but config.json has not been
    // touched.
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
