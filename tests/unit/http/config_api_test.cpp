// The console's configuration calls on a real configuration file in a temporary HOME.

#include "http/console/config_api.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "core/default_access_key.h"
#include "core/default_prompts.h"
#include "unit/core/config_environment.h"

namespace veltrin::http {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

// A body that does not decode is recorded as a failure and replaced by an empty request, so the
// test goes on to its own checks; the fatal ASSERT macros cannot be used in a function that
// returns a value.
SaveConfigRequest decode_request(std::string_view body) {
    auto decoded = strict_json::decode(body, SaveConfigRequest::schema());
    EXPECT_TRUE(decoded.has_value()) << (decoded ? "" : decoded.error().display());
    return decoded ? SaveConfigRequest::from_json(*decoded) : SaveConfigRequest{};
}

// What the page sends for a form filled with typical values.
ordered_json page_body() {
    // The nulls are optional fields left blank. There is no retry_count here, since a save sets
    // that itself.
    return ordered_json{
        {"api_url", "https://api.example.test"},
        {"api_key", "sk-key"},
        {"search_model_id", "model-s"},
        {"analysis_model_id", nullptr},
        {"timeout", 120},
        {"stream", false},
        {"filter_thinking", true},
        {"analysis_retry_count", 0},
        {"search_retry_count", 2},
        {"log_level", "DEBUG"},
        {"max_query_plan", 3},
        {"http_api_key", "http-key"},
        {"admin_password", "admin-pw"},
        {"system_prompt", nullptr},
        {"split_prompt", "拆分 {n}"},
        {"http_max_body_size", 2097152},
        {"max_buffer_size", nullptr},
        {"max_query_length", 5000},
    };
}

class ConsoleConfigApi : public veltrin::testing::ConfigEnvironment {
protected:
    fs::path file() const { return home() / ".veltrin" / "config.json"; }
    // The folder is made first because a file stream does not create it and would fail without a
    // word. The stream is a temporary, so the file is closed and complete when the statement ends.
    void write_config(std::string_view text) {
        fs::create_directories(file().parent_path());
        std::ofstream(file(), std::ios::binary) << text;
    }
    // Gives the raw bytes, so a test can compare the file exactly; a file that cannot be opened
    // reads as empty.
    std::string read_config() const {
        std::ifstream in(file(), std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }
};

TEST_F(ConsoleConfigApi, WithoutAUsableFileTheFallbackRecordIsShown) {
    const std::string key(default_access_key());
    const std::string fallback =
        R"({"api_url":"","api_key":"","search_model_id":"search-model","timeout":180,)"
        R"("stream":true,"filter_thinking":true,"retry_count":1,"analysis_retry_count":1,)"
        R"("search_retry_count":0,"log_level":"INFO","max_query_plan":10,"http_api_key":")" +
        key + R"(","admin_password":")" + key +
        R"(","http_max_body_size":10485760,"max_buffer_size":10485760,)"
        R"("max_query_length":10000})";
    // Three ways to have no usable file: absent, not JSON, and JSON with a refused URL. The cast
    // gives the list one element type, as a bare nullptr beside string literals would not compile.
    for (const char* text : {static_cast<const char*>(nullptr), "not json", R"({"api_url": "ftp://x"})"}) {
        SCOPED_TRACE(text ? text : "no file");
        // Each case starts without the file of the one before, and the null case stays without
        // one.
        fs::remove_all(home() / ".veltrin");
        if (text) write_config(text);
        EXPECT_EQ(stored_config(), (ConsoleReply{200, fallback, std::nullopt}));
    }
}

TEST_F(ConsoleConfigApi, AStoredFileIsShownAsItIsSecretsIncluded) {
    write_config(R"({"api_url": "http://x", "api_key": "sk-1", "search_model_id": "m",
                     "analysis_retry_count": 0, "http_max_body_size": 1572864, "admin_password": "pw",
                     "unknown": [1, 2]})");
    // Missing fields come back with defaults, such as timeout 180, and the unknown key is dropped.
    // The limits at the end are shown only if stored: 1572864, which is 1.5 MiB, appears, while
    // max_buffer_size and max_query_length do not.
    EXPECT_EQ(stored_config().body,
              R"({"api_url":"http://x","api_key":"sk-1","search_model_id":"m","timeout":180,"stream":true,)"
              R"("filter_thinking":true,"retry_count":1,"analysis_retry_count":0,"search_retry_count":0,)"
              R"("log_level":"INFO","max_query_plan":10,"http_api_key":")" +
                  std::string(default_access_key()) +
                  R"(","admin_password":"pw","http_max_body_size":1572864})");
}

TEST_F(ConsoleConfigApi, SaveWritesTheRequestWithRetryCountOne) {
    // The old file holds values the request lacks, so a save that merged instead of replacing
    // would leave retry_count 9 or the old prompt behind.
    write_config(R"({"api_url": "http://x", "api_key": "k", "search_model_id": "m", "retry_count": 9,
                     "system_prompt": "old"})");
    EXPECT_EQ(save_config(decode_request(page_body().dump())), message_reply("配置保存成功"));

    auto loaded = load_config_file();
    ASSERT_TRUE(loaded.has_value()) << loaded.error().display();
    // Starts from the defaults, so a field not set below must load as its default; filter_thinking
    // is one, and the page sent true for it.
    ConfigFile expected;
    expected.api_url = "https://api.example.test";
    expected.api_key = "sk-key";
    expected.search_model_id = "model-s";
    expected.timeout = 120;
    expected.stream = false;
    expected.retry_count = 1;
    expected.analysis_retry_count = 0;
    expected.search_retry_count = 2;
    expected.log_level = "DEBUG";
    expected.max_query_plan = 3;
    expected.http_api_key = "http-key";
    expected.admin_password = "admin-pw";
    expected.split_prompt = "拆分 {n}";
    expected.http_max_body_size = 2097152;
    expected.max_query_length = 5000;
    EXPECT_EQ(*loaded, expected);
    // Null prompts and sizes leave their keys out of the file.
    const std::string text = read_config();
    for (const char* key : {"analysis_model_id", "system_prompt", "max_buffer_size"}) {
        EXPECT_EQ(text.find(key), std::string::npos) << key;
    }
    struct stat info {};
    ASSERT_EQ(::stat(file().c_str(), &info), 0);
    // The mask drops the file type bits and keeps the permissions: 0600 lets only the owner read a
    // file that holds keys and a password.
    EXPECT_EQ(info.st_mode & 07777, 0600u);
}

TEST_F(ConsoleConfigApi, RefusedSavesNameTheRuleAndLeaveTheFileAlone) {
    const std::string original = R"({"api_url": "http://x", "api_key": "k", "search_model_id": "m"})";
    // Each case changes one field of a valid page, so the error can come only from that field.
    // 4000000000 fits an unsigned 32-bit integer but not a signed one: it must pass decoding and
    // then be refused by the range rule with its digits unchanged.
    struct {
        const char* key;
        ordered_json value;
        const char* error;
    } cases[] = {
        {"api_url", "", "配置错误: API URL 不能为空"},
        {"api_url", "ftp://example.test", "配置错误: API URL 必须以 http:// 或 https:// 开头"},
        {"api_url", "HTTP://example.test", "配置错误: API URL 必须以 http:// 或 https:// 开头"},
        {"api_key", "", "配置错误: API Key 不能为空"},
        {"search_model_id", "", "配置错误: 搜索模型 ID 不能为空"},
        {"timeout", 0, "配置错误: 超时时间必须在 1-300 秒之间"},
        {"timeout", 301, "配置错误: 超时时间必须在 1-300 秒之间"},
        // Values that would open the server or stop it working.
        {"http_api_key", "", "配置错误: HTTP API Key 不能为空"},
        {"admin_password", "", "配置错误: 管理员密码不能为空"},
        {"max_query_length", 0, "配置错误: 最大查询长度必须在 100-100000 字符之间: 0"},
        {"max_buffer_size", 0, "配置错误: 最大缓冲区大小必须在 1MB-100MB 之间: 0 bytes"},
        {"http_max_body_size", 0, "配置错误: HTTP 最大请求体大小必须在 1MB-100MB 之间: 0 bytes"},
        {"max_query_plan", 4000000000u, "配置错误: 最大子查询数必须在 1-1000 之间: 4000000000"},
        {"search_retry_count", 4000000000u, "配置错误: 搜索重试次数必须在 0-5 之间: 4000000000"},
        {"analysis_retry_count", 6, "配置错误: 分析重试次数必须在 0-5 之间: 6"},
    };
    write_config(original);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        ordered_json body = page_body();
        body[c.key] = c.value;
        EXPECT_EQ(save_config(decode_request(body.dump())), error_reply(400, c.error));
        // Compared byte for byte after each refusal, so even rewriting the same settings in
        // another layout would fail.
        EXPECT_EQ(read_config(), original);
    }
}

TEST_F(ConsoleConfigApi, ASaveThatCannotBeWrittenIsA400WithTheFileError) {
    // A plain file where the .veltrin folder should be: the folder cannot be created.
    std::ofstream(home() / ".veltrin") << "in the way";
    const ConsoleReply reply = save_config(decode_request(page_body().dump()));
    EXPECT_EQ(reply.status, 400u);
    // Only the start of the message is compared; what follows the colon is left open.
    EXPECT_NE(reply.body.find(R"({"error":"配置错误: 创建配置目录失败: )"), std::string::npos) << reply.body;
}

TEST(SaveConfigRequestDecoding, NullsAreAbsentAndRequiredFieldsAreNamed) {
    ordered_json body = page_body();
    auto decoded = strict_json::decode(body.dump(), SaveConfigRequest::schema());
    ASSERT_TRUE(decoded.has_value());
    const SaveConfigRequest request = SaveConfigRequest::from_json(*decoded);
    EXPECT_FALSE(request.analysis_model_id.has_value());
    EXPECT_FALSE(request.system_prompt.has_value());
    EXPECT_EQ(request.http_max_body_size, 2097152u);

    struct {
        const char* key;
        ordered_json value;  // null: remove the key
        const char* error;
    } cases[] = {
        {"timeout", nullptr, "missing field `timeout`"},
        {"admin_password", nullptr, "missing field `admin_password`"},
        {"timeout", "180", "invalid type: string \"180\", expected u64"},
        {"analysis_retry_count", -1, "invalid value: integer `-1`, expected u32"},
        {"stream", 1, "invalid type: integer `1`, expected a boolean"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        ordered_json broken = page_body();
        // Removing a key is not the same as sending null: page_body() already sends null for
        // optional fields and decodes, while a required field that is gone is named in the error.
        if (c.value.is_null()) {
            broken.erase(c.key);
        } else {
            broken[c.key] = c.value;
        }
        auto failed = strict_json::decode(broken.dump(), SaveConfigRequest::schema());
        ASSERT_FALSE(failed.has_value());
        EXPECT_EQ(failed.error().message, c.error);
    }
}

TEST(ConsoleConnectionCheck, OnlyTheTwoEnteredValuesAreChecked) {
    struct {
        const char* url;
        const char* key;
        ConsoleReply reply;
    } cases[] = {
        {"https://api.example.test", " ", message_reply("连接测试通过")},
        {"http://", "k", message_reply("连接测试通过")},
        {"HTTPS://api.example.test", "k", error_reply(400, "API URL 必须以 http:// 或 https:// 开头")},
        {"", "k", error_reply(400, "API URL 必须以 http:// 或 https:// 开头")},
        {"ftp://x", "", error_reply(400, "API URL 必须以 http:// 或 https:// 开头")},
        {"http://x", "", error_reply(400, "API Key 不能为空")},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(check_connection_settings(TestConnectionRequest{c.url, c.key}), c.reply)
            << c.url << " / " << c.key;
    }
}

TEST(ConsoleDefaults, TheBuiltInPromptsInOrder) {
    const ConsoleReply reply = default_prompts();
    EXPECT_EQ(reply.status, 200u);
    // Parsed as ordered_json because the plain json type sorts its keys and would put split_prompt
    // before system_prompt whatever order the reply had.
    const auto body = ordered_json::parse(reply.body);
    ASSERT_EQ(body.size(), 2u);
    EXPECT_EQ(body.begin().key(), "system_prompt");
    EXPECT_EQ(body["system_prompt"], DEFAULT_SYSTEM_PROMPT);
    EXPECT_EQ(body["split_prompt"], DEFAULT_SPLIT_PROMPT);
    // Non-ASCII text is sent as it is, not as \u escapes.
    EXPECT_NE(reply.body.find("你是一个专业的搜索助手"), std::string::npos);
}

TEST_F(ConsoleConfigApi, ReloadReadsTheFileAfresh) {
    // Nothing has been written yet. Unlike stored_config(), which falls back to a default record,
    // a reload without a file is an error that names the path.
    auto missing = load_config_for_reload();
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().display(), "配置错误: 配置文件不存在: \"" + file().string() + "\"");

    write_config(R"({"api_url": "http://x", "api_key": "k", "search_model_id": "m", "timeout": 7})");
    auto loaded = load_config_for_reload();
    ASSERT_TRUE(loaded.has_value()) << loaded.error().display();
    // 7 differs from the default of 180, so it must come from the file written after the first
    // call, with nothing remembered from that failure.
    EXPECT_EQ(loaded->timeout, 7u);
    EXPECT_EQ(loaded->system_prompt, DEFAULT_SYSTEM_PROMPT);
    EXPECT_EQ(loaded->api_key, "k");
}

}  // namespace
}  // namespace veltrin::http
