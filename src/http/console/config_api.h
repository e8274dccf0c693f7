#pragma once

// The console's configuration calls: read the stored record, save a new one, the default prompts, the
// connection-settings check and the loading step of a reload. They work on the configuration file,
// never on the running server; pure logic apart from the file itself (no sockets).

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "core/config.h"
#include "core/config_file.h"
#include "core/search_error.h"
#include "http/console/console_reply.h"
#include "util/strict_json.h"

namespace veltrin::http {

// Body of a save: the fields of ConfigFile the console's form edits (all but retry_count, which keeps
// its default). Read with the record's own field table (ConfigReader::ConsoleSave).
struct SaveConfigRequest : ConfigFile {
    static const strict_json::Schema& schema();
    // From a value decode()d with schema().
    static SaveConfigRequest from_json(const nlohmann::ordered_json& decoded);
};

// Body of the connection check.
struct TestConnectionRequest {
    std::string api_url;
    std::string api_key;

    static const strict_json::Schema& schema();
    static TestConnectionRequest from_json(const nlohmann::ordered_json& decoded);
};

// What the page shows when no usable file exists.
ConfigFile fallback_config_file();

// get_config after the guard: the stored record, or the fallback record when the file cannot be
// loaded, as compact JSON in field order. Always 200; logs nothing. Secrets are included on purpose:
// the page fills its form from them so that saving keeps them.
ConsoleReply stored_config();

// The record a save writes: the request's fields, with the default retry_count.
ConfigFile config_file_from(const SaveConfigRequest& request);

// save_config after the guard: checks the record (validate_console_save: the file's rules, then the
// values that would open the server or stop it working) and replaces the file. 200 {"message":
// "配置保存成功"}, or 400 {"error": display text} ("配置错误: …" for a broken rule). Blocks on the disk.
ConsoleReply save_config(const SaveConfigRequest& request);

// get_defaults: 200 {"system_prompt": …, "split_prompt": …} with the built-in prompts.
ConsoleReply default_prompts();

// test_connection after the guard: checks the two entered values only; no request leaves the server.
ConsoleReply check_connection_settings(const TestConnectionRequest& request);

// The first half of a reload: the file read afresh and turned into a Config (defaults where the file
// has none). Errors are the file's own. A file that others may read is used with a warning
// (warn_if_readable_by_others).
Result<Config> load_config_for_reload();

}  // namespace veltrin::http
