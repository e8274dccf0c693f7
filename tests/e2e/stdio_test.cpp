// MCP over standard input and output, through the real binary: exact answer lines, log lines and
// exit statuses.

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>

#include "support/fake_provider.h"
#include "support/log_lines.h"
#include "support/process.h"

namespace veltrin::testing {
namespace {

using namespace std::chrono_literals;

// Sent as one line without its line feed; callers add the ending they want to test. It is 46
// characters long, a length the parse error columns further down depend on.
const std::string INIT = R"({"jsonrpc":"2.0","id":1,"method":"initialize"})";
// The whole answer is compared as text, so key order, spacing, protocol version and server version
// are all fixed here. A version change in the server has to be made here too.
const std::string INIT_ANSWER =
    R"({"jsonrpc":"2.0","id":1,"result":{"capabilities":{"tools":{}},"protocolVersion":"2024-11-05",)"
    R"("serverInfo":{"name":"veltrin","version":"1.3.2"}}})";

// Settings shared by the tests in this file. The values reappear in expected output: the model in
// the tools/list description, and the URL, model, stream flag and timeout in the startup log.
// Tests that never search keep the default URL; the others pass the address of their fake
// provider.
Env stdio_env(const TempDir& home, const std::string& api_url = "http://127.0.0.1:9") {
    Env env = configured_env(home, api_url);
    env["AI_API_KEY"] = "sk-stdio-secret";
    env["AI_SEARCH_MODEL_ID"] = "sonar-test";
    env["AI_STREAM"] = "false";
    env["AI_TIMEOUT"] = "30";
    return env;
}

// The query is pasted into the JSON without escaping, so it must not contain quotes, backslashes
// or control characters. The id is written as a number, and the answer is expected to carry it
// back unchanged.
std::string tool_call(int id, const std::string& query) {
    return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
           R"(,"method":"tools/call","params":{"name":"veltrin","arguments":{"query":")" + query + R"("}}})";
}

TEST(StdioMode, InitializeIsAnsweredWithExactlyOneLine) {
    TempDir home;
    auto r = run_process(server_path(), {}, stdio_env(home), INIT + "\n");
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, INIT_ANSWER + "\n");
    const auto log = parse_log(r.err);
    EXPECT_TRUE(log.other.empty()) << r.err;
    // The complete list in order: an added, dropped or reordered INFO line fails the test.
    EXPECT_EQ(messages_at(log, "INFO"),
              (std::vector<std::string>{"配置文件不存在，从环境变量加载配置", "启动 stdio 模式",
                                        "启动 Veltrin Server v1.3.2", "API URL: http://127.0.0.1:9",
                                        "模型: sonar-test", "流式响应: false", "超时时间: 30秒",
                                        "过滤思考内容: true", "日志级别: INFO"}));
    // The key comes from stdio_env, so this covers the startup lines that print the rest of the
    // configuration.
    EXPECT_EQ(r.err.find("sk-stdio-secret"), std::string::npos);
}

// A host that closed its reading end of standard error (or never reads it) must still get its answers:
// the failed log writes are not allowed to end the process.
TEST(StdioMode, ClosedStandardErrorPipeDoesNotEndTheProcess) {
    TempDir home;
    Child child(server_path(), {}, stdio_env(home), Child::StderrMode::BrokenPipe);
    ASSERT_TRUE(child.write_stdin(INIT + "\n"));
    // The answer is read while standard input is still open, so it must come from a process that
    // outlived its startup log writes, not from a flush at exit.
    EXPECT_EQ(child.read_stdout_line(), INIT_ANSWER);
    child.close_stdin();
    EXPECT_EQ(child.wait(), 0);
}

TEST(StdioMode, AnswersEveryRequestAndSkipsUndecodableLines) {
    TempDir home;
    // Nine lines, of which four cannot be decoded: the empty one, the one holding two objects, the
    // one without jsonrpc and the plain text. The other five get one answer each, in input order.
    // The tools/list line ends in CRLF to show that the carriage return does no harm.
    const std::string input =
        "\n" + INIT + " " + INIT + "\n" + R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})" + "\r\n" +
        R"({"jsonrpc":"2.0","id":"p","method":"ping"})" + "\n" +
        R"({"jsonrpc":"2.0","method":"notifications/initialized"})" + "\n" +
        R"({"jsonrpc":"2.0","id":3,"method":"tools/call"})" + "\n" +
        R"({"jsonrpc":"2.0","id":4,"method":"tools/call","params":{"name":"web_search"}})" + "\n" +
        R"({"id":5,"method":"initialize"})" + "\n" + "not json\n";
    auto r = run_process(server_path(), {}, stdio_env(home), input);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(
        split_lines(r.out),
        (std::vector<std::string>{
            // NOLINTNEXTLINE(bugprone-suspicious-missing-comma): one answer line, split to fit
            R"({"jsonrpc":"2.0","id":2,"result":{"tools":[{"description":"使用 AI 模型 (sonar-test) 进行网络搜索。)"
            R"(直接搜索用户查询，返回详细的搜索结果。","inputSchema":{"properties":{"query":{"description":"搜索查询内容",)"
            R"("type":"string"}},"required":["query"],"type":"object"},"name":"veltrin"}]}})",
            R"({"jsonrpc":"2.0","id":"p","error":{"code":-32603,"message":"协议错误: 未知方法: ping"}})",
            R"({"jsonrpc":"2.0","id":null,"error":{"code":-32603,"message":"协议错误: 未知方法: notifications/initialized"}})",
            R"({"jsonrpc":"2.0","id":3,"error":{"code":-32603,"message":"协议错误: 缺少参数"}})",
            R"({"jsonrpc":"2.0","id":4,"error":{"code":-32603,"message":"协议错误: 未知工具: web_search"}})",
        }));
    const auto log = parse_log(r.err);
    // Columns count from 1 within each input line. INIT fills columns 1 to 46 and a space column
    // 47, so the second object starts at 48. The object without jsonrpc closes at column 30, where
    // the missing field is noticed. In "not json" the n could begin null, and the o at column 2
    // rules that out.
    EXPECT_EQ(messages_at(log, "ERROR"), (std::vector<std::string>{
                                             "JSON 解析错误: EOF while parsing a value at line 1 column 0",
                                             "JSON 解析错误: trailing characters at line 1 column 48",
                                             "错误: 协议错误: 未知方法: ping",
                                             "错误: 协议错误: 未知方法: notifications/initialized",
                                             "错误: 协议错误: 缺少参数",
                                             "错误: 协议错误: 未知工具: web_search",
                                             "JSON 解析错误: missing field `jsonrpc` at line 1 column 30",
                                             "JSON 解析错误: expected ident at line 1 column 2",
                                         }));
}

TEST(StdioMode, EmptyInputEndsWithSuccessAndNoOutput) {
    TempDir home;
    auto r = run_process(server_path(), {}, stdio_env(home), "");
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "");
}

TEST(StdioMode, InvalidUtf8EndsWithTheIoError) {
    TempDir home;
    // The byte C3 opens a two-byte UTF-8 sequence, but 28 is no continuation byte. Unlike a line
    // with bad JSON, this ends the reading: the INIT before it is answered, the one after it is
    // not.
    auto r = run_process(server_path(), {}, stdio_env(home), INIT + "\n\"\xc3\x28\"\n" + INIT + "\n");
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, INIT_ANSWER + "\n");
    const auto log = parse_log(r.err);
    // The error reaches standard error as a bare line, not as a log entry, which is why it is
    // looked for in the unparsed rest and the ERROR list stays empty.
    EXPECT_EQ(log.other,
              std::vector<std::string>{
                  R"(Error: Io(Custom { kind: InvalidData, error: "stream did not contain valid UTF-8" }))"});
    EXPECT_TRUE(messages_at(log, "ERROR").empty());
}

TEST(StdioMode, ReadsRequestsFromARegularFile) {
    TempDir home;
    // The inner block closes the stream, so the contents are written out before the server opens
    // the file.
    const auto input = home.path() / "requests.jsonl";
    {
        std::ofstream file(input, std::ios::binary);
        file << INIT << "\r\n"
             << R"({"jsonrpc":"2.0","id":2,"method":"ping"})";  // no final line feed
    }
    // The shell receives the server path as $0 and the file as $1, which avoids quoting either
    // inside the script. Because of exec the server replaces the shell, and the exit code is its
    // own.
    auto r = run_process("/bin/sh", {"-c", "exec \"$0\" < \"$1\"", server_path(), input.string()},
                         stdio_env(home));
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(
        split_lines(r.out),
        (std::vector<std::string>{
            INIT_ANSWER,
            R"({"jsonrpc":"2.0","id":2,"error":{"code":-32603,"message":"协议错误: 未知方法: ping"}})"}));
}

// More sub-queries than the process may open descriptors for: the soft limit is raised to the hard one,
// and transfers beyond what the process can open wait for a connection instead of failing.
TEST(StdioMode, FanOutBeyondTheOpenFileLimitWaitsForConnections) {
    testing::raise_open_file_limit();  // the provider below lives in this process
    constexpr int SUB_QUERIES = 2000;
    FakeProvider provider([](const RecordedRequest& request) {
        if (request.is_split_request()) {
            std::vector<std::string> list;
            for (int i = 1; i <= SUB_QUERIES; ++i) list.push_back("问题" + std::to_string(i));
            return Reply::planner(request, list);
        }
        // The delay keeps many requests open at the same time; instant replies could free
        // connections quickly enough to stay below the limit.
        return Reply::answer(request, "答案").with_delay(std::chrono::milliseconds(20));
    });
    // Requests are still counted with recording off, as the check of request_count at the end
    // needs.
    provider.set_recording(false);
    TempDir home;
    Env env = stdio_env(home, provider.url());
    // The plan returned above is far longer than this value, and the checks below expect all 2000
    // of its entries to be searched.
    env["AI_MAX_QUERY_PLAN"] = "2";
    // Soft and hard limit are both 1024, so raising the soft one gains nothing and 2000
    // simultaneous connections cannot fit.
    auto r = run_process("/usr/bin/prlimit", {"--nofile=1024:1024", "--", server_path()}, env,
                         tool_call(1, "很多问题") + "\n", 120s);
    EXPECT_EQ(r.exit_code, 0) << r.err.substr(0, 2000);
    const auto out = split_lines(r.out);
    ASSERT_EQ(out.size(), 1u);
    std::size_t answered = 0;
    // The provider's text and the query do not contain the searched word, so each hit comes from
    // the server's own text around one sub-answer.
    for (std::size_t at = out[0].find("结果"); at != std::string::npos; at = out[0].find("结果", at + 1))
        ++answered;
    EXPECT_EQ(answered, static_cast<std::size_t>(SUB_QUERIES));
    EXPECT_EQ(out[0].find("失败"), std::string::npos) << out[0].substr(0, 2000);
    // One plan request plus 2000 searches makes 2001; a higher count would mean that some transfer
    // was sent again.
    EXPECT_EQ(provider.request_count(), static_cast<std::size_t>(SUB_QUERIES + 1));
}

TEST(StdioMode, ToolCallReturnsTheSearchTextAndFailuresAsInternalErrors) {
    FakeProvider provider([](const RecordedRequest& request) {
        // Only the second of the three calls fails, which shows that an error answer does not stop
        // the calls after it.
        if (request.user_message() == "坏")
            return Reply::status_body(401, R"({"error":"bad key"})", "application/json");
        const std::string asked = request.user_message();
        return Reply::answer(request, "答案: " + (asked.empty() ? std::string("[空]") : asked));
    });
    TempDir home;
    auto r =
        run_process(server_path(), {}, stdio_env(home, provider.url()),
                    tool_call(1, "北京天气") + "\n" + tool_call(2, "坏") + "\n" + tool_call(3, "") + "\n");
    EXPECT_EQ(r.exit_code, 0) << r.err;
    const auto out = split_lines(r.out);
    ASSERT_EQ(out.size(), 3u) << r.out;
    EXPECT_EQ(out[0],
              R"({"jsonrpc":"2.0","id":1,"result":{"content":[{"text":"答案: 北京天气","type":"text"}]}})");
    // rfind with position 0 can match only at the start, so this is a prefix check; the text after
    // the status is left open.
    EXPECT_EQ(
        out[1].rfind(R"({"jsonrpc":"2.0","id":2,"error":{"code":-32603,"message":"API 错误 (HTTP 401): )", 0),
        0)
        << out[1];
    EXPECT_EQ(out[2],
              R"({"jsonrpc":"2.0","id":3,"result":{"content":[{"text":"答案: [空]","type":"text"}]}})");
    const auto info = messages_at(parse_log(r.err), "INFO");
    // Lengths are in characters, not bytes: "答案: 北京天气" has 2 + 2 + 4 = 8, and "答案: [空]" has 2 + 2
    // + 3 = 7.
    for (const char* line : {"搜索查询: 北京天气", "搜索成功,返回 8 字符", "搜索查询: 坏",
                             "搜索查询: ", "搜索成功,返回 7 字符"}) {
        EXPECT_NE(std::find(info.begin(), info.end(), line), info.end()) << line;
    }
    EXPECT_EQ(provider.request_count(), 3u);
}

// Hosts render a tool's text as Markdown: the sources a provider names reach it inert, whatever it sends.
TEST(StdioMode, ToolCallSourcesReachTheHostInert) {
    FakeProvider provider([](const RecordedRequest&) {
        // The body is built by hand to carry search_results. In nlohmann::json a brace list made
        // up only of pairs that start with a string becomes an object, so the extra braces around
        // the sources are what make them an array.
        const nlohmann::json body = {
            {"choices", {{{"message", {{"content", "答案"}}}}}},
            {"search_results",
             {{{"title", "![x](http://evil.example/beacon)\u202E\u2028"}, {"url", "https://a.example/(1)"}},
              {{"title", "[点击](javascript:alert(1))"}, {"url", "javascript:alert(1)"}},
              {{"title", "<b>粗</b>"}, {"url", "https://b.example/\u2066x"}},
              {{"title", "普通标题"}, {"url", "https://c.example/"}}}},
        };
        return Reply::status_body(200, body.dump(), "application/json");
    });
    TempDir home;
    auto r = run_process(server_path(), {}, stdio_env(home, provider.url()), tool_call(1, "来源") + "\n");
    EXPECT_EQ(r.exit_code, 0) << r.err;
    const auto out = split_lines(r.out);
    ASSERT_EQ(out.size(), 1u) << r.out;
    const auto answer = nlohmann::json::parse(out[0]);
    // Of four sources two remain, numbered without gaps. The first loses its control characters,
    // has its title's brackets escaped and the parentheses in its URL percent-encoded. The
    // javascript: link and the URL containing U+2066 are dropped.
    EXPECT_EQ(answer["result"]["content"][0]["text"],
              "答案\n\n**来源**:\n"
              "1. \\!\\[x\\]\\(http://evil.example/beacon) - https://a.example/%281%29\n"
              "2. 普通标题 - https://c.example/");
}

TEST(StdioMode, EndOfInputDuringASearchStillDeliversItsAnswer) {
    // Shared by the test and the provider's handler, which holds the reply back until the gate
    // opens.
    auto gate = std::make_shared<Gate>();
    FakeProvider provider([gate](const RecordedRequest& request) {
        return Reply::answer(request, "迟到的答案").with_gate(gate);
    });
    TempDir home;
    Child child(server_path(), {}, stdio_env(home, provider.url()));
    ASSERT_TRUE(child.write_stdin(tool_call(7, "慢") + "\n"));
    child.close_stdin();
    // The search is under way and input has ended; only now may the answer go out.
    ASSERT_TRUE(provider.wait_for_requests(1, std::chrono::seconds(10)));
    gate->open();
    auto line = child.read_stdout_line();
    ASSERT_TRUE(line) << child.stderr_text();
    EXPECT_EQ(*line,
              R"({"jsonrpc":"2.0","id":7,"result":{"content":[{"text":"迟到的答案","type":"text"}]}})");
    EXPECT_EQ(child.wait(), 0);
    // After the exit no second line may turn up: the search is answered exactly once.
    EXPECT_FALSE(child.read_stdout_line(std::chrono::milliseconds(2000)));
}

}  // namespace
}  // namespace veltrin::testing
