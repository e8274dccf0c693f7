// Configuration loading as the real binary does it: --validate-config with a temporary HOME, the
// environment or a configuration file, and the exact log lines and exit statuses that result.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "support/log_lines.h"
#include "support/process.h"
#include "veltrin/build_info.h"

namespace veltrin::testing {
namespace {

using namespace std::chrono_literals;

// The summary lines below name this URL.
const std::string API_URL = "http://127.0.0.1:9/v1";

// Private, as the console writes it (a file others may read adds a warning).
std::filesystem::path write_config_file(const TempDir& home, const std::string& text,
                                        std::filesystem::perms mode = std::filesystem::perms(0600)) {
    // The server finds this path through HOME, so the helper works only when the run gets an
    // environment built from the same TempDir.
    auto path = home.path() / ".veltrin" / "config.json";
    std::filesystem::create_directories(path.parent_path());
    // The stream is a temporary that ends with this statement, so the text is flushed and closed
    // before the mode is set and the server starts. Binary mode keeps the bytes as given.
    std::ofstream(path, std::ios::binary) << text;
    // Sets exactly these bits, whatever the umask gave the new file. The warning test depends on
    // that, because the log line quotes the mode as 0644.
    std::filesystem::permissions(path, mode);
    return path;
}

// Builds the nine summary messages in the order the server logs them. The connection limit of 100,
// the session timeout of 1800 seconds and the masked key are fixed here, so a test that changes
// one of those needs its own list.
std::vector<std::string> summary(const std::string& url, const std::string& model, int timeout, int heartbeat,
                                 int body_megabytes) {
    return {
        "配置验证通过",         "API URL: " + url,
        "模型: " + model,       "超时: " + std::to_string(timeout) + "秒",
        "HTTP API Key: ***",    "SSE 心跳间隔: " + std::to_string(heartbeat) + "秒",
        "最大 SSE 连接数: 100", "最大请求体大小: " + std::to_string(body_megabytes) + " MB",
        "会话超时: 1800秒",
    };
}

// All lines are log lines in the fixed shape (parse_log checks the timestamp), and their messages.
std::vector<std::string> all_messages(const ParsedLog& log) {
    // Lines that did not parse as log lines are not in this result. A test that must rule them out
    // has to check log.other too.
    std::vector<std::string> messages;
    for (const auto& line : log.lines) messages.push_back(line.level + " " + line.message);
    return messages;
}

// Joins level and text with one space, the same form all_messages produces, so the two results can
// be compared directly.
std::vector<std::string> with_level(const std::string& level, const std::vector<std::string>& messages) {
    std::vector<std::string> out;
    for (const auto& m : messages) out.push_back(level + " " + m);
    return out;
}

TEST(ConfigLoading, EnvironmentSummaryLines) {
    TempDir home;
    auto r = run_process(server_path(), {"--validate-config"}, configured_env(home, API_URL));
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_TRUE(r.out.empty()) << r.out;
    const auto log = parse_log(r.err);
    EXPECT_TRUE(log.other.empty()) << r.err;
    // The line naming the source comes first and the nine summary lines follow, ten in all.
    // Comparing the full list also rules out any warning in between.
    auto expected = with_level("INFO", {"配置文件不存在，从环境变量加载配置"});
    for (const auto& line :
         with_level("INFO", summary("http://127.0.0.1:9/v1", "search-model", 60, 30, 10))) {
        expected.push_back(line);
    }
    EXPECT_EQ(all_messages(log), expected);
    for (const auto& line : log.lines) {
        // "YYYY-MM-DD  HH:MM:SS.xx": two spaces, two fractional digits.
        EXPECT_EQ(line.timestamp.size(), 23u) << line.timestamp;
        // Offset 10 is just past the date. The full length adds up as 10 for the date, 2 spaces, 8
        // for the time, the dot and 2 digits, which makes 23.
        EXPECT_EQ(line.timestamp.substr(10, 2), "  ") << line.timestamp;
    }
}

TEST(ConfigLoading, EnvironmentValuesReachTheSummary) {
    TempDir home;
    Env env = configured_env(home, API_URL);
    // With this variable gone the model has to come from AI_MODEL_ID, which is what the summary is
    // expected to show.
    env.erase("AI_SEARCH_MODEL_ID");
    env["AI_MODEL_ID"] = "fallback-model";
    // A leading plus sign is accepted, and the value appears as 45 seconds.
    env["AI_TIMEOUT"] = "+45";
    env["AI_HTTP_SSE_HEARTBEAT"] = "15";
    // This size is counted in megabytes, so 20 appears as 20 MB, unlike AI_MAX_BUFFER_SIZE, which
    // a later test shows to be in bytes.
    env["AI_HTTP_MAX_BODY_SIZE"] = "20";
    // Text that is not a number does not fail the run: the limit stays at 100, the value summary()
    // expects.
    env["AI_HTTP_MAX_SSE_CONNECTIONS"] = "not a number";
    auto r = run_process(server_path(), {"--validate-config"}, env);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(messages_at(parse_log(r.err), "INFO"), [] {
        std::vector<std::string> m{"配置文件不存在，从环境变量加载配置"};
        for (auto& s : summary("http://127.0.0.1:9/v1", "fallback-model", 45, 15, 20)) m.push_back(s);
        return m;
    }());
}

TEST(ConfigLoading, ConfigurationFileWinsOverTheEnvironment) {
    TempDir home;
    // The timeout, heartbeat and body size are left out on purpose. They must take their defaults,
    // shown below as 180, 5 and 10, and not the values of the environment.
    const auto path = write_config_file(home, R"({
  "api_url": "https://files.example.test",
  "api_key": "k",
  "search_model_id": "file-model",
  "max_query_plan": 5000
})");
    Env env = configured_env(home, API_URL);
    // Outside the 1-300 second range that the environment source enforces, so reading it would end
    // the run with an error. The heartbeat of 77 would show up in the summary instead.
    env["AI_TIMEOUT"] = "5000";
    env["AI_HTTP_SSE_HEARTBEAT"] = "77";
    env["AI_HTTP_API_KEY"] = "";  // would be an error if the environment were read
    auto r = run_process(server_path(), {"--validate-config"}, env);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    // The path is logged in a debug form, wrapped in Some and quotes.
    auto expected = with_level("INFO", {"从配置文件加载配置: Some(\"" + path.string() + "\")"});
    // Out of the console's range: the server runs with the bound and says so.
    expected.push_back(
        "WARN 配置文件中的 max_query_plan 无效（最大子查询数必须在 1-1000 之间: 5000），改用 1000");
    // The file's default key raises no warning: the key rules belong to the environment source.
    for (const auto& line :
         with_level("INFO", summary("https://files.example.test", "file-model", 180, 5, 10))) {
        expected.push_back(line);
    }
    // The comparison is exact: the source line, one warning and nine summary lines, so a value
    // taken from the environment or a second warning would fail it.
    EXPECT_EQ(all_messages(parse_log(r.err)), expected);
}

// It holds keys: a file that other users may read is still used, and the log says how to close it.
TEST(ConfigLoading, AFileOthersMayReadIsUsedWithAWarning) {
    TempDir home;
    // Mode 0644 lets the group and others read the file, while the content is valid, so the
    // permissions are the only thing to warn about.
    const auto path = write_config_file(
        home, R"({"api_url": "https://files.example.test", "api_key": "k", "search_model_id": "file-model"})",
        std::filesystem::perms(0644));
    auto r = run_process(server_path(), {"--validate-config"}, configured_env(home, API_URL));
    ASSERT_EQ(r.exit_code, 0) << r.err;
    std::vector<std::string> expected =
        with_level("INFO", {"从配置文件加载配置: Some(\"" + path.string() + "\")"});
    // The warning belongs between the source line and the summary, and names the path twice: once
    // for the file and once inside the command to run.
    expected.push_back("WARN 配置文件 " + path.string() +
                       " 的权限为 0644，其他用户可以读取其中的密钥，请执行: chmod 600 " + path.string());
    for (const auto& line :
         with_level("INFO", summary("https://files.example.test", "file-model", 180, 5, 10))) {
        expected.push_back(line);
    }
    EXPECT_EQ(all_messages(parse_log(r.err)), expected);
}

TEST(ConfigLoading, UnusableFileFallsBackToTheEnvironment) {
    // Each content spoils the whole file, not just one key. A timeout of 0 is refused here,
    // whereas the max_query_plan of 5000 in the test above is only lowered to 1000.
    struct Case {
        const char* name;
        const char* content;
    } cases[] = {
        {"not JSON", "{ this is not json"},
        {"rejected by the file checks", R"({"api_url": "http://x", "api_key": "k", "search_model_id": "m",
                                            "timeout": 0})"},
        {"missing required key", R"({"api_url": "http://x", "search_model_id": "m"})"},
        {"invalid UTF-8", "{\"api_url\": \"http://\xff\", \"api_key\": \"k\", \"search_model_id\": \"m\"}"},
        {"key with a line break",
         R"({"api_url": "http://x", "api_key": "sk-abc\r\n", "search_model_id": "m"})"},
    };
    for (const auto& c : cases) {
        // Each case gets its own home, so no file is left over from the one before.
        TempDir home;
        write_config_file(home, c.content);
        auto r = run_process(server_path(), {"--validate-config"}, configured_env(home, API_URL));
        EXPECT_EQ(r.exit_code, 0) << c.name << ": " << r.err;
        const auto info = messages_at(parse_log(r.err), "INFO");
        // Stops the test before the indexes below could read past the end of a short log.
        ASSERT_GE(info.size(), 3u) << c.name;
        // The log uses the same text for an unusable file as for a missing one, although the file
        // is there.
        EXPECT_EQ(info[0], "配置文件不存在，从环境变量加载配置") << c.name;
        EXPECT_EQ(info[2], "API URL: http://127.0.0.1:9/v1") << c.name;

        // Without variables the file's problem is still not reported: only the missing URL is.
        r = run_process(server_path(), {"--validate-config"}, base_env(home));
        // The bad file is still in this home, and only the variables have gone.
        EXPECT_EQ(r.exit_code, 1) << c.name;
        const auto log = parse_log(r.err);
        // The levels are part of the comparison, so this also proves that no warning about the
        // file was logged.
        EXPECT_EQ(all_messages(log), with_level("INFO", {"配置文件不存在，从环境变量加载配置"})) << c.name;
        EXPECT_EQ(log.other,
                  std::vector<std::string>{"Error: Config(\"缺少 AI_API_URL 环境变量或配置文件\")"})
            << c.name;
    }
}

// Start-up neither hangs on a FIFO nor reads a device or a huge file until memory runs out: anything but a
// regular file of sane size is an unusable file, and the environment is used.
TEST(ConfigLoading, OnlyARegularFileOfBoundedSizeIsRead) {
    // The JSON itself is acceptable, so a refusal of the padded file can only come from its size.
    const std::string valid = R"({"api_url": "http://file", "api_key": "k", "search_model_id": "m"})";
    struct Case {
        const char* name;
        // Creates the object at the configuration path. A failed ASSERT inside a maker returns
        // from that lambda only, and the loop below still goes on to run the server.
        std::function<void(const std::filesystem::path&)> make;
    } cases[] = {
        {"FIFO", [](const std::filesystem::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
        {"link to /dev/zero",
         [](const std::filesystem::path& p) { std::filesystem::create_symlink("/dev/zero", p); }},
        {"valid JSON padded past 16 MiB",
         [&](const std::filesystem::path& p) {
             // JSON allows trailing spaces, so the text stays valid. The padding alone is 16777216
             // bytes, and the file therefore exceeds 16 MiB by the length of the JSON.
             std::ofstream(p, std::ios::binary) << valid << std::string(16 * 1024 * 1024, ' ');
         }},
    };
    for (const auto& c : cases) {
        TempDir home;
        const auto path = home.path() / ".veltrin" / "config.json";
        // Only the folder is made in advance, because each maker needs the file name itself to be
        // free.
        std::filesystem::create_directories(path.parent_path());
        c.make(path);
        // Opening a FIFO for reading blocks until a writer appears, and /dev/zero never ends. The
        // limit of 5 seconds turns such a hang into a failed check.
        auto r = run_process(server_path(), {"--validate-config"}, configured_env(home, API_URL), {}, 5s);
        EXPECT_FALSE(r.timed_out) << c.name;
        EXPECT_EQ(r.exit_code, 0) << c.name << ": " << r.err;
        const auto info = messages_at(parse_log(r.err), "INFO");
        ASSERT_GE(info.size(), 3u) << c.name;
        EXPECT_EQ(info[0], "配置文件不存在，从环境变量加载配置") << c.name;
        EXPECT_EQ(info[2], "API URL: http://127.0.0.1:9/v1") << c.name;
    }
    // Just under the bound, the file is still used.
    TempDir home;
    write_config_file(home, valid + std::string(1024 * 1024, ' '));
    auto r = run_process(server_path(), {"--validate-config"}, configured_env(home, API_URL));
    EXPECT_EQ(r.exit_code, 0) << r.err;
    const auto info = messages_at(parse_log(r.err), "INFO");
    ASSERT_GE(info.size(), 3u);
    EXPECT_EQ(info[2], "API URL: http://file");
}

TEST(ConfigLoading, ConfigurationErrorsEndWithStatusOneAndTheirDebugForm) {
    // Each case starts from a complete environment and spoils it in one way. The first removes
    // three variables and still expects a single error, for the URL, because loading stops at the
    // first problem. The buffer size is given in bytes, so 20 is far below the minimum of 1 MB.
    struct Case {
        Env changes;
        std::vector<std::string> erase;
        std::string line;
    } cases[] = {
        {{},
         {"AI_API_URL", "AI_API_KEY", "AI_SEARCH_MODEL_ID"},
         "Error: Config(\"缺少 AI_API_URL 环境变量或配置文件\")"},
        {{}, {"AI_API_KEY"}, "Error: Config(\"缺少 AI_API_KEY 环境变量\")"},
        {{}, {"AI_SEARCH_MODEL_ID"}, "Error: Config(\"缺少 AI_SEARCH_MODEL_ID 或 AI_MODEL_ID 环境变量\")"},
        {{{"AI_HTTP_API_KEY", ""}}, {}, "Error: Config(\"API key 不能为空\")"},
        {{{"AI_TIMEOUT", "0"}}, {}, "Error: Config(\"超时时间必须在 1-300 秒之间: 0\")"},
        {{{"AI_MAX_BUFFER_SIZE", "20"}},
         {},
         "Error: Config(\"最大缓冲区大小必须在 1MB-100MB 之间: 20 bytes\")"},
        {{{"AI_ANALYSIS_MODEL_ID", ""}}, {}, "Error: Config(\"分析模型 ID 不能为空（如果设置）\")"},
        // A key with a line break would add headers or end the header block: refused, and never shown.
        {{{"AI_API_KEY", "sk-abc\r\nX-Injected: yes"}},
         {},
         "Error: Config(\"API Key 不能包含控制字符（如换行符）\")"},
        {{{"AI_API_KEY", "sk-abc\r\n"}}, {}, "Error: Config(\"API Key 不能包含控制字符（如换行符）\")"},
        // Quotes and backslashes inside the message are escaped in the debug form.
        {{{"AI_API_URL", "ftp://a\"b\\c"}},
         {},
         "Error: Config(\"API URL 必须以 http:// 或 https:// 开头: ftp://a\\\"b\\\\c\")"},
    };
    for (const auto& c : cases) {
        TempDir home;
        Env env = configured_env(home, API_URL);
        // Variables are removed first and set afterwards, so a name listed in both would end up
        // set.
        for (const auto& name : c.erase) env.erase(name);
        for (const auto& [name, value] : c.changes) env[name] = value;
        auto r = run_process(server_path(), {"--validate-config"}, env);
        EXPECT_EQ(r.exit_code, 1) << c.line;
        EXPECT_TRUE(r.out.empty());
        const auto log = parse_log(r.err);
        EXPECT_EQ(log.other, std::vector<std::string>{c.line});
        // The failure is reported by the final line alone and not logged a second time.
        EXPECT_TRUE(messages_at(log, "ERROR").empty());
        // Nothing of the summary was written.
        for (const auto& m : messages_at(log, "INFO")) EXPECT_NE(m, "配置验证通过");
    }
}

TEST(ConfigLoading, WarnFilterSilencesTheSummaryButNotTheWarnings) {
    TempDir home;
    Env env = configured_env(home, API_URL);
    env["VELTRIN_LOG"] = "warn";
    auto r = run_process(server_path(), {"--validate-config"}, env);
    EXPECT_EQ(r.exit_code, 0);
    // Silence here also shows that the complete environment raises no warnings, so the one
    // expected below is due to the removed key alone.
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, "");

    // Without this variable the server falls back to the default key and warns. The filter lets
    // WARN through while the source line and the summary stay hidden.
    env.erase("AI_HTTP_API_KEY");
    r = run_process(server_path(), {"--validate-config"}, env);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(all_messages(parse_log(r.err)),
              with_level("WARN", {"正在使用默认 API key，生产环境请设置 AI_HTTP_API_KEY 环境变量"}));
}

TEST(ConfigLoading, KeyWarningsNeverShowTheKey) {
    const std::string default_key = build_info::DEFAULT_ACCESS_KEY;
    struct Case {
        // No value leaves the variable unset. That case and the default key written out must give
        // the same warning.
        std::optional<std::string> key;
        std::vector<std::string> warnings;
    } cases[] = {
        {std::nullopt, {"正在使用默认 API key，生产环境请设置 AI_HTTP_API_KEY 环境变量"}},
        {default_key, {"正在使用默认 API key，生产环境请设置 AI_HTTP_API_KEY 环境变量"}},
        {std::string(300, 'k'), {"API key 长度超过 256 字符，将截断"}},
    };
    for (const auto& c : cases) {
        TempDir home;
        Env env = configured_env(home, API_URL);
        // Removed first because the prepared environment sets a key of its own, which would hide
        // the unset case.
        env.erase("AI_HTTP_API_KEY");
        if (c.key) env["AI_HTTP_API_KEY"] = *c.key;
        auto r = run_process(server_path(), {"--validate-config"}, env);
        EXPECT_EQ(r.exit_code, 0) << r.err;
        const auto log = parse_log(r.err);
        EXPECT_EQ(messages_at(log, "WARN"), c.warnings);
        EXPECT_EQ(r.err.find(default_key), std::string::npos);
        // A run of 30 characters also catches the key after it was cut to 256, which a search for
        // all 300 would miss.
        EXPECT_EQ(r.err.find(std::string(30, 'k')), std::string::npos);
        // Index 5 counts the source line, the success line, the URL, the model and the timeout
        // before it. A shorter log makes at() throw, which fails the test.
        EXPECT_EQ(messages_at(log, "INFO").at(5), "HTTP API Key: ***");
    }
}

TEST(ConfigLoading, SystemPromptWithoutPlaceholderWarnsBeforeTheSummary) {
    TempDir home;
    Env env = configured_env(home, API_URL);
    // The prompt is valid but lacks {current_time}. That costs only the time injection, so the run
    // warns and still ends with status 0.
    env["AI_SYSTEM_PROMPT"] = "你是搜索助手";
    auto r = run_process(server_path(), {"--validate-config"}, env);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const auto messages = all_messages(parse_log(r.err));
    // Guards the three indexes below, which fix the order: source line, warning, then the start of
    // the summary.
    ASSERT_GE(messages.size(), 3u);
    EXPECT_EQ(messages[0], "INFO 配置文件不存在，从环境变量加载配置");
    EXPECT_EQ(messages[1], "WARN 系统提示词中缺少 {current_time} 占位符，时间注入功能将不可用");
    EXPECT_EQ(messages[2], "INFO 配置验证通过");
}

}  // namespace
}  // namespace veltrin::testing
