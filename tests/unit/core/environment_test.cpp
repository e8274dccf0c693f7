// Building the configuration from the AI_* environment variables.

#include "core/environment.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <string>

#include "config_environment.h"
#include "core/default_access_key.h"
#include "core/default_prompts.h"

namespace veltrin::testing {
namespace {

using detail::load_config_from_environment;

// Adds nothing to ConfigEnvironment. It gives the suite its own name and lets the table tests call
// SetUp and TearDown themselves between rows.
class Environment : public ConfigEnvironment {};

// size() counts UTF-8 bytes, not characters, and each Chinese character here takes three. Adding
// one such character to the system prompt therefore moves 475 to 478, so a change of wording has
// to come with new lengths.
TEST(DefaultPrompts, HaveTheirExactByteLengths) {
    EXPECT_EQ(DEFAULT_SYSTEM_PROMPT.size(), 475u);
    EXPECT_EQ(DEFAULT_SPLIT_PROMPT.size(), 123u);
    // 13 lines joined by single line feeds, no trailing line feed, lines 2, 4 and 10 empty.
    EXPECT_EQ(std::count(DEFAULT_SYSTEM_PROMPT.begin(), DEFAULT_SYSTEM_PROMPT.end(), '\n'), 12);
    EXPECT_FALSE(DEFAULT_SYSTEM_PROMPT.ends_with('\n'));
    EXPECT_TRUE(DEFAULT_SYSTEM_PROMPT.starts_with(
        "你是一个专业的搜索助手,擅长联网搜索并提供准确、详细的答案。\n\n当前时间: "
        "{current_time}\n\n搜索策略:\n"));
    EXPECT_NE(DEFAULT_SYSTEM_PROMPT.find("版本\n\n输出要求:\n"), std::string_view::npos);
    EXPECT_EQ(DEFAULT_SPLIT_PROMPT.find('\n'), std::string_view::npos);
}

// Malformed text and overflow both give nullopt, so a caller cannot tell them apart and has one
// fallback path for both. Leading zeros are plain decimal: "007" is 7, not octal.
TEST(ParseUnsigned, AcceptsOnlyDigitsWithOneOptionalPlus) {
    struct Case {
        const char* text;
        std::optional<std::uint64_t> expected;
    } cases[] = {
        {"0", 0},
        {"30", 30},
        {"+30", 30},
        {"007", 7},
        {"18446744073709551615", std::numeric_limits<std::uint64_t>::max()},
        {"18446744073709551616", std::nullopt},
        {"99999999999999999999999", std::nullopt},
        {"", std::nullopt},
        {"+", std::nullopt},
        {"++1", std::nullopt},
        {"-5", std::nullopt},
        {"-0", std::nullopt},
        {" 30", std::nullopt},
        {"30 ", std::nullopt},
        {"abc", std::nullopt},
        {"1.5", std::nullopt},
        {"1e3", std::nullopt},
        {"0x10", std::nullopt},
        {"１２", std::nullopt},  // full-width digits are not ASCII digits
    };
    for (const auto& c : cases) {
        // The quotes in the failure text make the empty string and the rows with leading or
        // trailing spaces recognisable.
        EXPECT_EQ(detail::parse_unsigned<std::uint64_t>(c.text), c.expected) << "'" << c.text << "'";
    }
    // The limit follows the template argument: 4294967295 is the largest 32-bit value, and the
    // next number is refused here although the 64-bit parser would take it.
    EXPECT_EQ(detail::parse_unsigned<std::uint32_t>("4294967295"), 4294967295u);
    EXPECT_EQ(detail::parse_unsigned<std::uint32_t>("4294967296"), std::nullopt);
}

// The required values are looked up in the order URL, key, search model, and validation runs after
// all three are present. Each row supplies one more value than the stage it stops at needs, or
// spoils the value at that stage.
TEST_F(Environment, MissingRequiredVariablesStopLoadingInOrder) {
    struct Case {
        // Applied in the order written. An empty list means that none of the variables is set by
        // the row.
        std::vector<std::pair<std::string, std::string>> vars;
        const char* message;
    } cases[] = {
        {{}, "缺少 AI_API_URL 环境变量或配置文件"},
        // Later problems are not reached: the first missing variable ends loading.
        {{{"AI_API_KEY", "k"}, {"AI_HTTP_API_KEY", ""}}, "缺少 AI_API_URL 环境变量或配置文件"},
        {{{"AI_API_URL", "http://x"}}, "缺少 AI_API_KEY 环境变量"},
        {{{"AI_API_URL", "http://x"}, {"AI_API_KEY", "k"}},
         "缺少 AI_SEARCH_MODEL_ID 或 AI_MODEL_ID 环境变量"},
        {{{"AI_API_URL", "http://x"}, {"AI_API_KEY", "k"}, {"AI_ANALYSIS_MODEL_ID", "a"}},
         "缺少 AI_SEARCH_MODEL_ID 或 AI_MODEL_ID 环境变量"},
        // A value that is not valid UTF-8 counts as unset.
        {{{"AI_API_URL", "http://\xff"}}, "缺少 AI_API_URL 环境变量或配置文件"},
        {{{"AI_API_URL", "http://x"}, {"AI_API_KEY", "\xc3("}}, "缺少 AI_API_KEY 环境变量"},
        {{{"AI_API_URL", "http://x"}, {"AI_API_KEY", "k"}, {"AI_SEARCH_MODEL_ID", "\xed\xa0\x80"}},
         "缺少 AI_SEARCH_MODEL_ID 或 AI_MODEL_ID 环境变量"},
        // Set but empty counts as set: the empty values reach validation.
        {{{"AI_API_URL", ""}, {"AI_API_KEY", ""}, {"AI_SEARCH_MODEL_ID", ""}}, "API URL 不能为空"},
        {{{"AI_API_URL", "http://x"}, {"AI_API_KEY", ""}, {"AI_SEARCH_MODEL_ID", "m"}}, "API Key 不能为空"},
        // A set but empty search model does not fall back to AI_MODEL_ID.
        {{{"AI_API_URL", "http://x"}, {"AI_API_KEY", "k"}, {"AI_SEARCH_MODEL_ID", ""}, {"AI_MODEL_ID", "m"}},
         "搜索模型 ID 不能为空"},
    };
    for (const auto& c : cases) {
        // gtest runs the fixture hooks once per TEST_F, not once per row, so the loop resets the
        // environment itself. Without that, AI_API_KEY from the second row would still be set in
        // the third, and loading would stop at the model instead of the key. TearDown goes first
        // because gtest has already called SetUp; the last SetUp is matched by gtest's own
        // TearDown.
        TearDown();
        SetUp();
        for (const auto& [name, value] : c.vars) set(name, value);
        // Declared outside the lambda because capture_log hands back the log, so the loaded
        // configuration has to leave through a captured reference.
        Result<Config> result;
        capture_log([&] { result = load_config_from_environment(); });
        // ASSERT rather than EXPECT, since error() may be read only when there is no value. A
        // failure ends the whole test, so later rows do not run.
        ASSERT_FALSE(result.has_value()) << c.message;
        // Compares the whole error, so an error of another kind with the same text would fail as
        // well.
        EXPECT_EQ(result.error(), SearchError::config(c.message));
    }
}

// Compares complete Config objects instead of single fields. A field that is not assigned below is
// compared with its default-constructed value, so a new setting whose loaded default differs from
// that has to be added here.
TEST_F(Environment, DefaultsWhenOnlyTheRequiredVariablesAreSet) {
    set_required();
    Result<Config> result;
    const auto log = capture_log([&] { result = load_config_from_environment(); });
    ASSERT_TRUE(result.has_value()) << result.error().display();

    Config expected;
    // These three values have to match what set_required() puts into the environment.
    expected.api_url = "https://api.example.test/v1";
    expected.api_key = "sk-test";
    expected.search_model_id = "search-model";
    expected.analysis_model_id = std::nullopt;
    expected.system_prompt = std::string(DEFAULT_SYSTEM_PROMPT);
    expected.split_prompt = std::string(DEFAULT_SPLIT_PROMPT);
    expected.timeout = 60;
    expected.stream = true;
    expected.filter_thinking = true;
    expected.retry_count = 1;
    expected.analysis_retry_count = 1;
    expected.search_retry_count = 0;
    expected.log_level = "INFO";
    expected.max_query_plan = 1;
    // With AI_HTTP_API_KEY unset the built-in key is used, which is also what causes the single
    // warning checked at the end.
    expected.http_api_key = std::string(default_access_key());
    expected.http_sse_heartbeat = 30;
    expected.http_max_sse_connections = 100;
    // 10 * 1048576 bytes. AI_HTTP_MAX_BODY_SIZE is given in units of 1048576 bytes and multiplied
    // while loading, so the default corresponds to a setting of 10.
    expected.http_max_body_size = 10485760;
    expected.http_mcp_channel_capacity = 100;
    expected.http_session_timeout = 1800;
    // The same number as the body size, but AI_MAX_BUFFER_SIZE is read as plain bytes and is not
    // multiplied.
    expected.max_buffer_size = 10485760;
    expected.max_query_length = 10000;
    EXPECT_EQ(*result, expected);

    // The only line is the default-key warning, and it never shows the key.
    ASSERT_EQ(log.lines.size(), 1u);
    EXPECT_EQ(log.lines[0].level, "WARN");
    EXPECT_EQ(log.lines[0].message, "正在使用默认 API key，生产环境请设置 AI_HTTP_API_KEY 环境变量");
    EXPECT_EQ(log.lines[0].message.find(default_access_key()), std::string::npos);
}

// A number falls back when its text does not parse, when it exceeds the field's own type
// (4294967296 for a 32-bit retry count), or when the conversion to bytes overflows: 17592186044416
// is 2^44, and times 2^20 that is 2^64, one more than 64 bits can hold. Zero is a parsed value,
// not a missing one, so a heartbeat of 0 stays 0.
TEST_F(Environment, NumbersFallBackToTheirDefaultsSilently) {
    using Field = std::function<std::uint64_t(const Config&)>;
    struct Case {
        const char* variable;
        const char* value;
        // Holds a pointer to a data member. Calling it with a Config reads that member and widens
        // it to 64 bits, so one table serves fields of different widths.
        Field field;
        std::uint64_t expected;
    } cases[] = {
        {"AI_TIMEOUT", "+30", &Config::timeout, 30},
        {"AI_TIMEOUT", "-5", &Config::timeout, 60},
        {"AI_TIMEOUT", " 30", &Config::timeout, 60},
        {"AI_TIMEOUT", "abc", &Config::timeout, 60},
        {"AI_TIMEOUT", "", &Config::timeout, 60},
        {"AI_TIMEOUT", "30.0", &Config::timeout, 60},
        {"AI_TIMEOUT", "300", &Config::timeout, 300},
        {"AI_RETRY_COUNT", "4294967296", &Config::retry_count, 1},
        {"AI_RETRY_COUNT", "4294967295", &Config::retry_count, 4294967295u},
        {"AI_ANALYSIS_RETRY_COUNT", "3", &Config::analysis_retry_count, 3},
        {"AI_ANALYSIS_RETRY_COUNT", "x", &Config::analysis_retry_count, 1},
        {"AI_SEARCH_RETRY_COUNT", "2", &Config::search_retry_count, 2},
        {"AI_SEARCH_RETRY_COUNT", "-1", &Config::search_retry_count, 0},
        {"AI_MAX_QUERY_PLAN", "5", &Config::max_query_plan, 5},
        {"AI_MAX_QUERY_PLAN", "5x", &Config::max_query_plan, 1},
        {"AI_HTTP_SSE_HEARTBEAT", "0", &Config::http_sse_heartbeat, 0},
        {"AI_HTTP_SSE_HEARTBEAT", "1 5", &Config::http_sse_heartbeat, 30},
        {"AI_HTTP_MAX_SSE_CONNECTIONS", "18446744073709551615", &Config::http_max_sse_connections,
         std::numeric_limits<std::uint64_t>::max()},
        {"AI_HTTP_MAX_SSE_CONNECTIONS", "18446744073709551616", &Config::http_max_sse_connections, 100},
        {"AI_HTTP_MAX_BODY_SIZE", "20", &Config::http_max_body_size, 20971520},
        {"AI_HTTP_MAX_BODY_SIZE", "+0", &Config::http_max_body_size, 0},
        {"AI_HTTP_MAX_BODY_SIZE", "ten", &Config::http_max_body_size, 10485760},
        // The largest count whose byte size fits 64 bits, and the first one that does not.
        {"AI_HTTP_MAX_BODY_SIZE", "17592186044415", &Config::http_max_body_size, 17592186044415ull * 1048576},
        {"AI_HTTP_MAX_BODY_SIZE", "17592186044416", &Config::http_max_body_size, 10485760},
        {"AI_HTTP_MCP_CHANNEL_CAPACITY", "7", &Config::http_mcp_channel_capacity, 7},
        {"AI_HTTP_SESSION_TIMEOUT", "60", &Config::http_session_timeout, 60},
        {"AI_HTTP_SESSION_TIMEOUT", "\xff", &Config::http_session_timeout, 1800},
        {"AI_MAX_BUFFER_SIZE", "2097152", &Config::max_buffer_size, 2097152},
        {"AI_MAX_QUERY_LENGTH", "500", &Config::max_query_length, 500},
        {"AI_MAX_QUERY_LENGTH", "5e2", &Config::max_query_length, 10000},
    };
    for (const auto& c : cases) {
        TearDown();
        SetUp();
        // Has to come after the reset and before the row's own variable, because loading would
        // otherwise stop at the missing URL and never read the number.
        set_required();
        set(c.variable, c.value);
        Result<Config> result;
        const auto log = capture_log([&] { result = load_config_from_environment(); });
        ASSERT_TRUE(result.has_value()) << c.variable << "=" << c.value << ": " << result.error().display();
        EXPECT_EQ(c.field(*result), c.expected) << c.variable << "=" << c.value;
        // Nothing but the default-key warning: a malformed number is never reported.
        EXPECT_EQ(messages_at(log, "WARN").size(), 1u) << c.variable << "=" << c.value;
        // Together with the check above this leaves no room for a line at another level, such as
        // an INFO or DEBUG note about the fallback.
        EXPECT_EQ(log.lines.size(), 1u);
    }
}

// The counterpart of the silent fallback: text that parses is kept even when its value is
// unusable, and validation then rejects it. So AI_TIMEOUT=abc loads as 60, while AI_TIMEOUT=0 is
// an error. The buffer row shows the unit: "20" means 20 bytes, far below the 1 MB minimum.
TEST_F(Environment, OutOfRangeNumbersAreCaughtByValidation) {
    struct Case {
        const char* variable;
        const char* value;
        const char* message;
    } cases[] = {
        {"AI_TIMEOUT", "0", "超时时间必须在 1-300 秒之间: 0"},
        {"AI_TIMEOUT", "301", "超时时间必须在 1-300 秒之间: 301"},
        {"AI_MAX_QUERY_PLAN", "0", "最大子查询数必须在 1-1000 之间: 0"},
        {"AI_MAX_BUFFER_SIZE", "20", "最大缓冲区大小必须在 1MB-100MB 之间: 20 bytes"},
        {"AI_MAX_QUERY_LENGTH", "99", "最大查询长度必须在 100-100000 字符之间: 99"},
        {"AI_ANALYSIS_MODEL_ID", "", "分析模型 ID 不能为空（如果设置）"},
    };
    for (const auto& c : cases) {
        TearDown();
        SetUp();
        // Keeps everything else valid, so the reported problem can only be the one the row
        // introduces.
        set_required();
        set(c.variable, c.value);
        Result<Config> result;
        capture_log([&] { result = load_config_from_environment(); });
        ASSERT_FALSE(result.has_value()) << c.variable;
        EXPECT_EQ(result.error(), SearchError::config(c.message));
    }
}

// Both switches default to true when unset, but a set value that is not the word "true" turns them
// off, even an empty one or "1". Unlike the numbers, unrecognised text does not bring the default
// back.
TEST_F(Environment, BooleansAreTrueOnlyForTrueInAnyCase) {
    struct Case {
        // The optional separates an unset variable (nullopt, giving true) from one set to the
        // empty string (giving false).
        std::optional<std::string> value;
        bool expected;
    } cases[] = {
        {std::nullopt, true}, {"true", true},   {"TRUE", true}, {"True", true},   {"tRuE", true},
        {"1", false},         {"yes", false},   {"", false},    {"false", false}, {" true", false},
        {"true ", false},     {"truee", false}, {"\xff", true},  // not UTF-8: counts as unset
    };
    for (const auto& c : cases) {
        for (const char* variable : {"AI_STREAM", "AI_FILTER_THINKING"}) {
            TearDown();
            SetUp();
            set_required();
            if (c.value) set(variable, *c.value);
            Result<Config> result;
            capture_log([&] { result = load_config_from_environment(); });
            ASSERT_TRUE(result.has_value());
            // The string_view makes this a comparison of text; == on two const char* would compare
            // addresses.
            const bool actual =
                std::string_view(variable) == "AI_STREAM" ? result->stream : result->filter_thinking;
            EXPECT_EQ(actual, c.expected) << variable << "=" << c.value.value_or("(unset)");
        }
    }
}

// Text is neither trimmed nor replaced by a default when empty. The log level is the exception in
// that it is upper-cased.
TEST_F(Environment, TextVariablesAreUsedAsRead) {
    set_required();
    // set_required() supplies a search model, which would take precedence and hide AI_MODEL_ID.
    unset("AI_SEARCH_MODEL_ID");
    set("AI_MODEL_ID", "fallback-model");
    set("AI_ANALYSIS_MODEL_ID", "  analysis  ");
    set("AI_SYSTEM_PROMPT", " 现在是 {current_time} ");
    set("AI_SPLIT_PROMPT", "");
    set("AI_LOG_LEVEL", "debug");
    Result<Config> result;
    capture_log([&] { result = load_config_from_environment(); });
    ASSERT_TRUE(result.has_value()) << result.error().display();
    EXPECT_EQ(result->search_model_id, "fallback-model");
    EXPECT_EQ(result->analysis_model_id, "  analysis  ");
    EXPECT_EQ(result->system_prompt, " 现在是 {current_time} ");
    // An empty split prompt is kept as the caller's choice and does not bring DEFAULT_SPLIT_PROMPT
    // back.
    EXPECT_EQ(result->split_prompt, "");
    EXPECT_EQ(result->log_level, "DEBUG");

    // The search model wins over the fallback when both are set.
    set("AI_SEARCH_MODEL_ID", "primary");
    // Loads again with all the variables from above still set, so the added search model is the
    // single difference. The previous result is overwritten.
    capture_log([&] { result = load_config_from_environment(); });
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->search_model_id, "primary");

    // A log level that names no level is kept, upper-cased.
    set("AI_LOG_LEVEL", "verbose-ish");
    capture_log([&] { result = load_config_from_environment(); });
    EXPECT_EQ(result->log_level, "VERBOSE-ISH");
}

// A prompt without the placeholder loads normally, and the empty prompt is the shortest such case.
// Setting an own HTTP key keeps the default-key warning out of the log, so the list compared below
// can have exactly one entry.
TEST_F(Environment, SystemPromptWithoutPlaceholderOnlyWarns) {
    set_required();
    set("AI_HTTP_API_KEY", "own-key");
    set("AI_SYSTEM_PROMPT", "");
    Result<Config> result;
    const auto log = capture_log([&] { result = load_config_from_environment(); });
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->system_prompt, "");
    EXPECT_EQ(messages_at(log, "WARN"),
              std::vector<std::string>{"系统提示词中缺少 {current_time} 占位符，时间注入功能将不可用"});
}

// The key is limited to 256 bytes and cut at a character boundary, so the result can be shorter
// than 256 but never ends in half a character. The default-key warning depends on the resulting
// value, not on whether the variable was set.
TEST_F(Environment, HttpApiKeyRules) {
    const std::string key_300(300, 'k');
    // 255 ASCII bytes then a two-byte character: byte 256 falls inside it, so the cut moves back.
    const std::string straddling = std::string(255, 'a') + "é" + "tail";
    // 100 characters make 300 bytes, so the limit applies although there are fewer than 256
    // characters. 85 whole characters fill 255 bytes and byte 256 would be the first of the 86th,
    // so the cut falls back to 255.
    const std::string of_chinese = [] {
        std::string s;
        for (int i = 0; i < 100; ++i) s += "钥";  // 3 bytes each; 256 = 85 * 3 + 1
        return s;
    }();
    struct Case {
        std::optional<std::string> value;
        std::string expected_key;
        // Compared as a whole and in order; an empty list states that the key is accepted without
        // a warning.
        std::vector<std::string> warnings;
    } cases[] = {
        {std::nullopt,
         std::string(default_access_key()),
         {"正在使用默认 API key，生产环境请设置 AI_HTTP_API_KEY 环境变量"}},
        // Typing the default value is the same as leaving it unset.
        {std::string(default_access_key()),
         std::string(default_access_key()),
         {"正在使用默认 API key，生产环境请设置 AI_HTTP_API_KEY 环境变量"}},
        {"own-key", "own-key", {}},
        {" ", " ", {}},
        {std::string(256, 'k'), std::string(256, 'k'), {}},
        {key_300, std::string(256, 'k'), {"API key 长度超过 256 字符，将截断"}},
        {straddling, std::string(255, 'a'), {"API key 长度超过 256 字符，将截断"}},
        {of_chinese, of_chinese.substr(0, 255), {"API key 长度超过 256 字符，将截断"}},
        // Starts with the default value but is not equal to it once cut: no default-key warning.
        {std::string(default_access_key()) + std::string(300, 'x'),
         (std::string(default_access_key()) + std::string(300, 'x')).substr(0, 256),
         {"API key 长度超过 256 字符，将截断"}},
    };
    for (const auto& c : cases) {
        TearDown();
        SetUp();
        set_required();
        if (c.value) set("AI_HTTP_API_KEY", *c.value);
        Result<Config> result;
        const auto log = capture_log([&] { result = load_config_from_environment(); });
        ASSERT_TRUE(result.has_value()) << result.error().display();
        EXPECT_EQ(result->http_api_key, c.expected_key);
        EXPECT_EQ(messages_at(log, "WARN"), c.warnings) << c.value.value_or("(unset)").substr(0, 20);
    }
}

// An empty HTTP key is refused while loading and is not replaced by the default key. The timeout
// of 0 would fail validation with its own message, so getting the key error proves which check
// runs first.
TEST_F(Environment, EmptyHttpApiKeyIsAnErrorBeforeValidation) {
    set_required();
    set("AI_HTTP_API_KEY", "");
    set("AI_TIMEOUT", "0");
    Result<Config> result;
    const auto log = capture_log([&] { result = load_config_from_environment(); });
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), SearchError::config("API key 不能为空"));
    // Loading stops before the default-key warning could be written.
    EXPECT_TRUE(log.lines.empty());
}

}  // namespace
}  // namespace veltrin::testing
