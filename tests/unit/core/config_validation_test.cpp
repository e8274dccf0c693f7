// The two rule sets: the longer one for environment-built records, the shorter one for the file.

#include "core/config_validation.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>

#include "config_environment.h"
#include "core/default_prompts.h"

namespace veltrin::testing {
namespace {

// Baseline that has to pass the runtime rules without logging, so a table row breaks just what its
// own change touches. Fields not set here keep Config's defaults, so a default moved out of range
// would fail the "valid" row and others along with it.
Config valid_config() {
    Config c;
    c.api_url = "https://api.example.test";
    c.api_key = "sk";
    c.search_model_id = "m";
    // Must contain {current_time}; otherwise validation writes a warning and the empty-log checks
    // fail even for rows that return no error.
    c.system_prompt = std::string(DEFAULT_SYSTEM_PROMPT);
    c.split_prompt = std::string(DEFAULT_SPLIT_PROMPT);
    c.http_api_key = "key";
    return c;
}

// Sets three fields and leaves the rest at ConfigFile's defaults. The console-save table starts
// from this record too and expects it to pass, so those defaults must satisfy the stricter console
// rules as well as the file rules.
ConfigFile valid_file() {
    ConfigFile f;
    f.api_url = "https://api.example.test";
    f.api_key = "sk";
    f.search_model_id = "m";
    return f;
}

// Flattens a Result into one comparable value: nullopt for success, the message for failure. The
// kind check sits here so every failing call in these tests is also held to Config. EXPECT_EQ does
// not return, so a wrong kind is recorded and the message still reaches the caller; an ASSERT
// would not compile in a function that returns a value.
std::optional<std::string> outcome(const Result<void>& r) {
    if (r) return std::nullopt;
    EXPECT_EQ(r.error().kind(), SearchError::Kind::Config);
    return r.error().message();
}

// Rows walk both edges of each range: 1048576 (1024 * 1024) and 104857600 (100 times that) pass,
// while one byte less or more is refused with the number in the message. Because whole messages
// are compared, rewording one in the validator means changing its row here.
TEST(ValidateRuntimeConfig, RulesInOrderWithExactMessages) {
    struct Case {
        const char* name;
        // Edits a fresh valid record in place, so a row states only its difference from the
        // baseline.
        std::function<void(Config&)> change;
        // nullopt means the record must pass; otherwise this is the complete expected message,
        // including the offending value where the rule prints one.
        std::optional<std::string> error;
    } cases[] = {
        {"valid", [](Config&) {}, std::nullopt},
        {"empty url", [](Config& c) { c.api_url = ""; }, "API URL 不能为空"},
        {"ftp url", [](Config& c) { c.api_url = "ftp://x"; },
         "API URL 必须以 http:// 或 https:// 开头: ftp://x"},
        {"upper-case scheme", [](Config& c) { c.api_url = "HTTP://x"; },
         "API URL 必须以 http:// 或 https:// 开头: HTTP://x"},
        {"leading space", [](Config& c) { c.api_url = " http://x"; },
         "API URL 必须以 http:// 或 https:// 开头:  http://x"},
        {"bare http scheme", [](Config& c) { c.api_url = "http://"; }, std::nullopt},
        {"bare https scheme", [](Config& c) { c.api_url = "https://"; }, std::nullopt},
        {"empty key", [](Config& c) { c.api_key = ""; }, "API Key 不能为空"},
        {"blank key passes", [](Config& c) { c.api_key = " "; }, std::nullopt},
        {"empty model", [](Config& c) { c.search_model_id = ""; }, "搜索模型 ID 不能为空"},
        {"empty analysis model", [](Config& c) { c.analysis_model_id = ""; },
         "分析模型 ID 不能为空（如果设置）"},
        {"blank analysis model passes", [](Config& c) { c.analysis_model_id = " "; }, std::nullopt},
        {"timeout 0", [](Config& c) { c.timeout = 0; }, "超时时间必须在 1-300 秒之间: 0"},
        {"timeout 1", [](Config& c) { c.timeout = 1; }, std::nullopt},
        {"timeout 300", [](Config& c) { c.timeout = 300; }, std::nullopt},
        {"timeout 301", [](Config& c) { c.timeout = 301; }, "超时时间必须在 1-300 秒之间: 301"},
        {"timeout huge", [](Config& c) { c.timeout = 18446744073709551615ull; },
         "超时时间必须在 1-300 秒之间: 18446744073709551615"},
        {"plan 0", [](Config& c) { c.max_query_plan = 0; }, "最大子查询数必须在 1-1000 之间: 0"},
        {"plan 1000", [](Config& c) { c.max_query_plan = 1000; }, std::nullopt},
        {"plan 1001", [](Config& c) { c.max_query_plan = 1001; }, "最大子查询数必须在 1-1000 之间: 1001"},
        {"buffer 1048575", [](Config& c) { c.max_buffer_size = 1048575; },
         "最大缓冲区大小必须在 1MB-100MB 之间: 1048575 bytes"},
        {"buffer 1048576", [](Config& c) { c.max_buffer_size = 1048576; }, std::nullopt},
        {"buffer 104857600", [](Config& c) { c.max_buffer_size = 104857600; }, std::nullopt},
        {"buffer 104857601", [](Config& c) { c.max_buffer_size = 104857601; },
         "最大缓冲区大小必须在 1MB-100MB 之间: 104857601 bytes"},
        {"length 99", [](Config& c) { c.max_query_length = 99; },
         "最大查询长度必须在 100-100000 字符之间: 99"},
        {"length 100", [](Config& c) { c.max_query_length = 100; }, std::nullopt},
        {"length 100000", [](Config& c) { c.max_query_length = 100000; }, std::nullopt},
        {"length 100001", [](Config& c) { c.max_query_length = 100001; },
         "最大查询长度必须在 100-100000 字符之间: 100001"},
        // Only the first broken rule is reported.
        {"empty url and timeout 0",
         [](Config& c) {
             // Both settings are invalid on their own; getting the URL message back pins the URL
             // rule ahead of the timeout rule.
             c.api_url = "";
             c.timeout = 0;
         },
         "API URL 不能为空"},
        {"bad key and bad length",
         [](Config& c) {
             c.api_key = "";
             c.max_query_length = 1;
         },
         "API Key 不能为空"},
        // Settings outside the rule set are never looked at.
        {"unchecked settings",
         [](Config& c) {
             // Clearing this prompt has no effect on the result, unlike the system prompt, whose
             // missing placeholder is logged.
             c.split_prompt = "";
             c.log_level = "";
             c.http_api_key = "";
             c.http_sse_heartbeat = 0;
             c.http_max_sse_connections = 0;
             // Zero passes here, although the console rules refuse the same value for this
             // setting.
             c.http_max_body_size = 0;
             c.http_mcp_channel_capacity = 0;
             c.http_session_timeout = 0;
             // Sets all three counters to 4294967295, the largest 32-bit unsigned value. The
             // runtime rules put no upper limit on retries, while the console rules stop at 5.
             c.retry_count = c.analysis_retry_count = c.search_retry_count = 4294967295u;
         },
         std::nullopt},
    };
    // Info lets WARN lines through to the capture, as the placeholder test below relies on, so an
    // empty log here really shows that no warning was written.
    log::configure(log::Level::Info, false);
    for (const auto& c : cases) {
        // Built anew for each row; a shared record would carry one row's broken value into the
        // next.
        Config config = valid_config();
        c.change(config);
        std::optional<std::string> actual;
        // The lambda assigns the outer variable by reference, so one run yields both the outcome
        // and the lines logged while producing it.
        const auto log = capture_log([&] { actual = outcome(validate_runtime_config(config)); });
        EXPECT_EQ(actual, c.error) << c.name;
        // Holds for failing rows too: a broken rule is reported through the returned error and not
        // through the log.
        EXPECT_TRUE(log.lines.empty()) << c.name;
    }
}

// One record is changed step by step, so each stage keeps the faults of the stage before it.
TEST(ValidateRuntimeConfig, MissingPlaceholderWarnsAndContinuesToLaterRules) {
    log::configure(log::Level::Info, false);
    Config config = valid_config();
    // A near miss: the braces hold a space where the placeholder has an underscore, so this has to
    // count as missing.
    config.system_prompt = "no placeholder {current time}";
    std::optional<std::string> actual;
    auto log = capture_log([&] { actual = outcome(validate_runtime_config(config)); });
    EXPECT_EQ(actual, std::nullopt);
    // Comparing the whole vector checks the text and also that the warning appears exactly once.
    EXPECT_EQ(messages_at(log, "WARN"),
              std::vector<std::string>{"系统提示词中缺少 {current_time} 占位符，时间注入功能将不可用"});

    // The warning comes before the range rules, so it is written even when one of them fails.
    config.timeout = 0;
    // Each capture starts empty, so the count below is 1 for this run and does not include the
    // warning from the first.
    log = capture_log([&] { actual = outcome(validate_runtime_config(config)); });
    EXPECT_EQ(actual, "超时时间必须在 1-300 秒之间: 0");
    EXPECT_EQ(messages_at(log, "WARN").size(), 1u);

    // An earlier failure stops before the warning.
    config.search_model_id = "";
    // The timeout is still 0 and the placeholder still missing, yet the model rule wins and
    // nothing is logged, which places it before both.
    log = capture_log([&] { actual = outcome(validate_runtime_config(config)); });
    EXPECT_EQ(actual, "搜索模型 ID 不能为空");
    EXPECT_TRUE(log.lines.empty());
}

// These messages stop before the value: timeout 301 gives the bare range text, where the runtime
// rule appends ": 301". Sharing one formatter between the two rule sets would break one of the
// tables.
TEST(ValidateConfigFile, ShorterRuleSetWithoutValues) {
    struct Case {
        const char* name;
        std::function<void(ConfigFile&)> change;
        std::optional<std::string> error;
    } cases[] = {
        {"valid", [](ConfigFile&) {}, std::nullopt},
        {"empty url", [](ConfigFile& f) { f.api_url = ""; }, "API URL 不能为空"},
        {"ftp url", [](ConfigFile& f) { f.api_url = "ftp://x"; }, "API URL 必须以 http:// 或 https:// 开头"},
        {"upper-case scheme", [](ConfigFile& f) { f.api_url = "HTTPS://x"; },
         "API URL 必须以 http:// 或 https:// 开头"},
        {"bare scheme", [](ConfigFile& f) { f.api_url = "http://"; }, std::nullopt},
        {"empty key", [](ConfigFile& f) { f.api_key = ""; }, "API Key 不能为空"},
        {"empty model", [](ConfigFile& f) { f.search_model_id = ""; }, "搜索模型 ID 不能为空"},
        {"timeout 0", [](ConfigFile& f) { f.timeout = 0; }, "超时时间必须在 1-300 秒之间"},
        {"timeout 301", [](ConfigFile& f) { f.timeout = 301; }, "超时时间必须在 1-300 秒之间"},
        {"timeout 300", [](ConfigFile& f) { f.timeout = 300; }, std::nullopt},
        {"empty url and timeout 0",
         [](ConfigFile& f) {
             f.api_url = "";
             f.timeout = 0;
         },
         "API URL 不能为空"},
        // Everything the longer set checks beyond these five rules passes here.
        {"unchecked fields",
         [](ConfigFile& f) {
             // An empty analysis model is an error under the runtime rules, but the file rules let
             // it through.
             f.analysis_model_id = "";
             // Not even a warning is expected for the missing placeholder, since the log must stay
             // empty for this row.
             f.system_prompt = "no placeholder";
             f.max_query_plan = 0;
             f.http_max_body_size = 0;
             f.max_buffer_size = 1;
             f.max_query_length = 1;
             f.log_level = "";
             f.http_api_key = "";
             f.admin_password = "";
         },
         std::nullopt},
        {"plan 5000", [](ConfigFile& f) { f.max_query_plan = 5000; }, std::nullopt},
    };
    // Trace is more verbose than Info, so the empty-log check also covers messages below warning
    // level.
    log::configure(log::Level::Trace, false);
    for (const auto& c : cases) {
        ConfigFile file = valid_file();
        c.change(file);
        std::optional<std::string> actual;
        const auto log = capture_log([&] { actual = outcome(validate_config_file(file)); });
        EXPECT_EQ(actual, c.error) << c.name;
        EXPECT_TRUE(log.lines.empty()) << c.name;
    }
    // The level outlives this test, so it is put back to Info, the level the runtime tests set for
    // themselves.
    log::configure(log::Level::Info, false);
}

// What the console may save: the file's rules first, then the values that would open the server (empty
// keys) or stop it working (zero sizes, retry counts in the billions), each message naming the setting.
TEST(ValidateConsoleSave, RefusesWhatWouldOpenOrBreakTheServer) {
    struct Case {
        const char* name;
        std::function<void(ConfigFile&)> change;
        std::optional<std::string> error;
    } cases[] = {
        {"valid", [](ConfigFile&) {}, std::nullopt},
        {"the file's rules come first",
         [](ConfigFile& f) {
             // The expected message carries no value, which shows that it comes from the file
             // rules and that they run before the HTTP key check.
             f.timeout = 0;
             f.http_api_key = "";
         },
         "超时时间必须在 1-300 秒之间"},
        {"analysis retries 5", [](ConfigFile& f) { f.analysis_retry_count = 5; }, std::nullopt},
        {"analysis retries 6", [](ConfigFile& f) { f.analysis_retry_count = 6; },
         "分析重试次数必须在 0-5 之间: 6"},
        {"search retries 4e9", [](ConfigFile& f) { f.search_retry_count = 4000000000u; },
         "搜索重试次数必须在 0-5 之间: 4000000000"},
        {"search retries 0", [](ConfigFile& f) { f.search_retry_count = 0; }, std::nullopt},
        {"plan 0", [](ConfigFile& f) { f.max_query_plan = 0; }, "最大子查询数必须在 1-1000 之间: 0"},
        {"plan 4294967295", [](ConfigFile& f) { f.max_query_plan = 4294967295u; },
         "最大子查询数必须在 1-1000 之间: 4294967295"},
        {"plan 1000", [](ConfigFile& f) { f.max_query_plan = 1000; }, std::nullopt},
        {"empty HTTP API key", [](ConfigFile& f) { f.http_api_key = ""; }, "HTTP API Key 不能为空"},
        {"blank HTTP API key", [](ConfigFile& f) { f.http_api_key = " "; }, std::nullopt},
        {"empty password", [](ConfigFile& f) { f.admin_password = ""; }, "管理员密码不能为空"},
        {"body 0", [](ConfigFile& f) { f.http_max_body_size = 0; },
         "HTTP 最大请求体大小必须在 1MB-100MB 之间: 0 bytes"},
        {"body 1 MiB", [](ConfigFile& f) { f.http_max_body_size = 1048576; }, std::nullopt},
        {"buffer 0", [](ConfigFile& f) { f.max_buffer_size = 0; },
         "最大缓冲区大小必须在 1MB-100MB 之间: 0 bytes"},
        {"buffer 104857601", [](ConfigFile& f) { f.max_buffer_size = 104857601; },
         "最大缓冲区大小必须在 1MB-100MB 之间: 104857601 bytes"},
        {"length 0", [](ConfigFile& f) { f.max_query_length = 0; },
         "最大查询长度必须在 100-100000 字符之间: 0"},
        {"length 100000", [](ConfigFile& f) { f.max_query_length = 100000; }, std::nullopt},
        // Absent sizes take the defaults, which are in range.
        {"absent sizes",
         [](ConfigFile& f) {
             // reset() leaves the optional without a value, which differs from storing 0: an
             // absent body size passes, while the "body 0" row is refused.
             f.http_max_body_size.reset();
             f.max_buffer_size.reset();
             f.max_query_length.reset();
         },
         std::nullopt},
        {"field order: retries before the key",
         [](ConfigFile& f) {
             // The key is cleared first, yet the retry message is expected: the validator's rule
             // order decides, not the order of these assignments.
             f.http_api_key = "";
             f.search_retry_count = 9;
         },
         "搜索重试次数必须在 0-5 之间: 9"},
    };
    log::configure(log::Level::Trace, false);
    for (const auto& c : cases) {
        ConfigFile file = valid_file();
        c.change(file);
        std::optional<std::string> actual;
        // Same capture pattern as the other tables, so a refused save must also leave the log
        // empty.
        const auto log = capture_log([&] { actual = outcome(validate_console_save(file)); });
        EXPECT_EQ(actual, c.error) << c.name;
        EXPECT_TRUE(log.lines.empty()) << c.name;
    }
    log::configure(log::Level::Info, false);
}

// The key goes into the Authorization header: no control character may reach it. Both rule sets refuse it
// with the same message, which names the setting and never shows the value.
TEST(ValidateApiKey, ControlCharactersAreRefusedByBothRuleSets) {
    const std::string refused = "API Key 不能包含控制字符（如换行符）";
    struct {
        // A std::string so that a key can hold a NUL. The row built with length 6 keeps s, k, NUL,
        // a, b, c; without the length, construction would stop at the NUL and leave "sk", which is
        // accepted. The non-ASCII rows need a check by code point: 密 is E5 AF 86 in UTF-8, and its
        // last byte falls in the 80-9F range although the character is allowed, whereas C2 85
        // encodes a control character and is refused.
        std::string key;
        std::optional<std::string> error;
    } cases[] = {
        {"sk-abc", std::nullopt},    {"sk abc", std::nullopt},
        {"sk-密钥-é", std::nullopt}, {"sk-abc\r\nX-Injected: yes", refused},
        {"sk-abc\r\n", refused},     {"sk-abc\n", refused},
        {"sk\tabc", refused},        {std::string("sk\0abc", 6), refused},
        {"sk\x7f", refused},         {"sk\xc2\x85", refused},  // U+0085, a C1 line break
    };
    log::configure(log::Level::Info, false);
    for (const auto& c : cases) {
        Config config = valid_config();
        // The same key goes into both records, so the two rule sets are held to one expected
        // result per row.
        config.api_key = c.key;
        ConfigFile file = valid_file();
        file.api_key = c.key;
        std::optional<std::string> runtime;
        std::optional<std::string> from_file;
        // The returned log is dropped because this test compares outcomes only.
        capture_log([&] {
            runtime = outcome(validate_runtime_config(config));
            from_file = outcome(validate_config_file(file));
        });
        // Rows have no name, so the key itself identifies a failure; it is quoted because several
        // keys contain line breaks or other unprintable characters.
        EXPECT_EQ(runtime, c.error) << debug_quote(c.key);
        EXPECT_EQ(from_file, c.error) << debug_quote(c.key);
    }
}

}  // namespace
}  // namespace veltrin::testing
