/*
 * Runs the whole StdioServer on real descriptors and checks its result, its output lines and its
 * log. Most tests go through serve(), which puts the input into a temporary file, lets the server
 * run until it stops, and gathers what is left behind in an Outcome. The tests on a broken pipe
 * and on descriptor flags set up their own descriptors instead. A scripted engine takes the place
 * of the search, so no network is involved. The log level is shared by the whole process, so each
 * test sets it, directly or through serve(), before the server runs.
 */
#include "mcp/stdio_server.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <vector>

#include "platform/process_setup.h"
#include "support/log_lines.h"
#include "support/run_blocking.h"
#include "support/scripted_engine.h"
#include "util/log.h"

namespace veltrin {
namespace {

using testing::run_blocking;

class TempFile {
public:
    // The server reads through the raw descriptor and cannot see what stdio still buffers, hence
    // the flush. The rewind puts the shared file offset back to the start. With no bytes given,
    // the file is empty and serves as output.
    explicit TempFile(const std::string& bytes = {}) : file_(std::tmpfile()) {
        std::fwrite(bytes.data(), 1, bytes.size(), file_);
        std::fflush(file_);
        std::rewind(file_);
    }
    ~TempFile() { std::fclose(file_); }
    // The descriptor still belongs to the FILE, so callers must not close it.
    int fd() const { return fileno(file_); }
    std::string contents() const {
        // The server's writes have moved the shared offset to the end of the output; without this
        // nothing would be read.
        std::rewind(file_);
        std::string out;
        char buf[4096];
        std::size_t n = 0;
        while ((n = std::fread(buf, 1, sizeof buf, file_)) > 0) out.append(buf, n);
        return out;
    }

private:
    std::FILE* file_;
};

// Stricter than a plain split: each line must end with a line feed. "a\nb" yields only "a" and
// fails the test.
std::vector<std::string> split_lines(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        const auto end = text.find('\n', start);
        EXPECT_NE(end, std::string::npos) << "output does not end with a line feed";
        // npos + 1 wraps round to 0, so going on would start again from the first line without
        // end.
        if (end == std::string::npos) break;
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

// The values from the address to the log level, except the key, turn up in the start-up log, where
// a test compares them word for word.
SharedConfig test_config() {
    Config config;
    config.api_url = "http://127.0.0.1:9/v1";
    config.api_key = "sk-secret-never-logged";
    config.search_model_id = "sonar";
    config.timeout = 45;
    config.stream = false;
    config.filter_thinking = true;
    // Only shown as text in the start-up log; serve() sets the level of the tests' logger
    // separately.
    config.log_level = "DEBUG";
    config.max_query_plan = 1;
    return std::make_shared<const Config>(config);
}

// Answers "err:…" queries with an API error and everything else with "答案: {query}".
testing::ScriptedEngine::Answer scripted_engine() {
    return [](std::string query) -> asio::awaitable<Result<std::string>> {
        // rfind with position 0 can match only at the start, so this tests for a prefix.
        // "err:认证失败" loses its first four bytes and becomes a 401 error with the message "认证失败".
        if (query.rfind("err:", 0) == 0) co_return tl::unexpected(SearchError::api(401, query.substr(4)));
        co_return "答案: " + query;
    };
}

// What one finished run leaves behind: how it ended, the output split into lines, and the captured
// log.
struct Outcome {
    Result<void> result;
    std::vector<std::string> out;
    testing::ParsedLog log;
};

// One thread is enough for most tests; more of them let coroutines really overlap.
Outcome serve(const std::string& input, testing::ScriptedEngine::Answer engine = scripted_engine(),
              unsigned threads = 1) {
    log::configure(log::Level::Info, false);
    // Both files must outlive the run, since the server gets only their descriptors.
    TempFile in(input);
    TempFile out;
    const StdioServer server(test_config(), testing::ScriptedEngine::shared(std::move(engine)));
    ::testing::internal::CaptureStderr();
    Result<void> result = run_blocking(server.run(in.fd(), out.fd()), threads);
    // Ends the capture before the caller's assertions, whose own messages would otherwise be
    // swallowed.
    auto log = testing::parse_log(::testing::internal::GetCapturedStderr());
    return Outcome{std::move(result), split_lines(out.contents()), std::move(log)};
}

// Leaves out the line feed, so a test can also send a last line that has none. The id is raw JSON
// and the query is not escaped.
std::string call(const std::string& id, const std::string& query) {
    return R"({"jsonrpc":"2.0","id":)" + id +
           R"(,"method":"tools/call","params":{"name":"veltrin","arguments":{"query":")" + query + R"("}}})";
}

TEST(StdioServer, LogsTheStartUpLinesWithoutTheKey) {
    // With empty input the server meets the end at once: it logs its start, writes nothing and
    // ends without an error.
    auto outcome = serve("");
    ASSERT_TRUE(outcome.result);
    EXPECT_TRUE(outcome.out.empty());
    EXPECT_EQ(testing::messages_at(outcome.log, "INFO"),
              (std::vector<std::string>{"启动 Veltrin Server v1.3.2", "API URL: http://127.0.0.1:9/v1",
                                        "模型: sonar", "流式响应: false", "超时时间: 45秒",
                                        "过滤思考内容: true", "日志级别: DEBUG"}));
    // Goes through the lines of all levels, not just INFO, since the key must not appear in any of
    // them.
    for (const auto& line : outcome.log.lines) EXPECT_EQ(line.message.find("sk-secret"), std::string::npos);
}

TEST(StdioServer, InitializeGivesExactlyOneLine) {
    // Sent without params, which initialize does not require.
    auto outcome = serve(R"({"jsonrpc":"2.0","id":1,"method":"initialize"})"
                         "\n");
    ASSERT_TRUE(outcome.result);
    EXPECT_EQ(
        outcome.out,
        std::vector<std::string>{
            R"({"jsonrpc":"2.0","id":1,"result":{"capabilities":{"tools":{}},"protocolVersion":"2024-11-05",)"
            R"("serverInfo":{"name":"veltrin","version":"1.3.2"}}})"});
}

TEST(StdioServer, AnswersEveryDecodableLineInOrderAndSkipsTheRest) {
    const std::string init = R"({"jsonrpc":"2.0","id":1,"method":"initialize"})";
    const std::string input =
        "\n"                                                        // blank: skipped
        "   \r\n"                                                   // blank: skipped
        + init + " " + init + "\n"                                  // two objects: skipped
        + R"({"jsonrpc":"2.0","id":"a","method":"ping"})" + "\r\n"  // CRLF
        + R"({"jsonrpc":"2.0","method":"notifications/initialized"})" + "\n" + call("2", "err:认证失败") +
        "\n" + call("3", "天气") + "\n" + R"({"jsonrpc":"2.0","id":4})" + "\n" +  // no method: skipped
        call("5", "last");                                                        // no final line feed
    auto outcome = serve(input);
    ASSERT_TRUE(outcome.result) << outcome.result.error().display();
    // The five lines that decode as requests are answered in input order. The notification gets an
    // answer too, with a null id, and the last call is served although its line feed is missing.
    EXPECT_EQ(
        outcome.out,
        (std::vector<std::string>{
            R"({"jsonrpc":"2.0","id":"a","error":{"code":-32603,"message":"协议错误: 未知方法: ping"}})",
            R"({"jsonrpc":"2.0","id":null,"error":{"code":-32603,"message":"协议错误: 未知方法: notifications/initialized"}})",
            R"({"jsonrpc":"2.0","id":2,"error":{"code":-32603,"message":"API 错误 (HTTP 401): 认证失败"}})",
            R"({"jsonrpc":"2.0","id":3,"result":{"content":[{"text":"答案: 天气","type":"text"}]}})",
            R"({"jsonrpc":"2.0","id":5,"result":{"content":[{"text":"答案: last","type":"text"}]}})",
        }));
    // A line that does not decode is logged only; a request that fails is both logged and
    // answered. The columns follow from the input: the carriage return is dropped before parsing,
    // which leaves three blanks, and the first object takes 46 characters, so after one space the
    // second begins at column 48.
    EXPECT_EQ(testing::messages_at(outcome.log, "ERROR"),
              (std::vector<std::string>{
                  "JSON 解析错误: EOF while parsing a value at line 1 column 0",
                  "JSON 解析错误: EOF while parsing a value at line 1 column 3",
                  "JSON 解析错误: trailing characters at line 1 column 48",
                  "错误: 协议错误: 未知方法: ping",
                  "错误: 协议错误: 未知方法: notifications/initialized",
                  "错误: API 错误 (HTTP 401): 认证失败",
                  "JSON 解析错误: missing field `method` at line 1 column 24",
              }));
}

// The byte 0xff cannot occur in UTF-8. Unlike bad JSON, which costs only its own line, this ends
// the run: the answer to call 1 stands and call 3 is never reached.
TEST(StdioServer, InvalidUtf8EndsTheServerAfterEarlierAnswers) {
    auto outcome = serve(call("1", "a") + "\n" + "{\"jsonrpc\":\"2.0\",\"id\":2,\"method\":\"\xff\"}\n" +
                         call("3", "never") + "\n");
    ASSERT_FALSE(outcome.result);
    EXPECT_EQ(outcome.result.error(), SearchError::io("InvalidData", "stream did not contain valid UTF-8"));
    EXPECT_EQ(outcome.out.size(), 1u);
}

TEST(StdioServer, FailedWriteEndsTheServer) {
    log::configure(log::Level::Off, false);
    // By default the signal would end the whole test process; ignored, it lets the write return
    // EPIPE, which the server can report.
    platform::ignore_broken_pipe_signal();  // as the process does at start-up
    TempFile in(call("1", "a") + "\n" + call("2", "b") + "\n");
    int fds[2];
    // With the read end closed before the server starts, its very first write fails.
    ASSERT_EQ(::pipe(fds), 0);
    ::close(fds[0]);
    const StdioServer server(test_config(), testing::ScriptedEngine::shared(scripted_engine()));
    Result<void> result = run_blocking(server.run(in.fd(), fds[1]));
    ::close(fds[1]);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().display(), "IO 错误: Broken pipe (os error 32)");
}

TEST(StdioServer, LeavesTheDescriptorFlagsAlone) {
    // Standard input and output are usually shared with the parent; a flag set here would leak to it.
    log::configure(log::Level::Off, false);
    int in[2];
    int out[2];
    ASSERT_EQ(::pipe(in), 0);
    ASSERT_EQ(::pipe(out), 0);
    // Taken before the run and compared after it. These flags belong to the open pipe end rather
    // than to the descriptor number, which is why a process sharing it would notice a change such
    // as O_NONBLOCK.
    const int in_flags = ::fcntl(in[0], F_GETFL);
    const int out_flags = ::fcntl(out[1], F_GETFL);
    const std::string request = call("1", "a") + "\n";
    // The request fits in the pipe's buffer, so it can be written before anyone reads. Closing the
    // write end then gives the server its end of input.
    ASSERT_EQ(::write(in[1], request.data(), request.size()), static_cast<ssize_t>(request.size()));
    ::close(in[1]);
    const StdioServer server(test_config(), testing::ScriptedEngine::shared(scripted_engine()));
    ASSERT_TRUE(run_blocking(server.run(in[0], out[1])));
    EXPECT_EQ(::fcntl(in[0], F_GETFL), in_flags);
    EXPECT_EQ(::fcntl(out[1], F_GETFL), out_flags);
    for (int fd : {in[0], out[0], out[1]}) ::close(fd);
}

TEST(StdioServer, HandlesOneRequestAtATime) {
    // The engine yields to the runtime mid-search; with two worker threads a second request would be
    // dispatched meanwhile if the loop did not wait for each answer.
    auto in_flight = std::make_shared<std::atomic<int>>(0);
    // The highest number of searches seen at once. Both counters are held by shared pointers, so
    // every copy of the engine and the test itself refer to the same ones.
    auto most = std::make_shared<std::atomic<int>>(0);
    testing::ScriptedEngine::Answer engine =
        [in_flight, most](std::string query) -> asio::awaitable<Result<std::string>> {
        // Counts this search as well, so a search running alone sees 1.
        const int now = ++*in_flight;
        if (now > most->load()) most->store(now);
        // Each post sends the coroutine back through the executor's queue, giving the other worker
        // twenty chances to start a second search.
        for (int i = 0; i < 20; ++i)
            co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
        --*in_flight;
        co_return query;
    };
    std::string input;
    // All requests lie ready in the file from the start, so nothing but the server's own waiting
    // holds the second one back.
    for (int i = 0; i < 20; ++i) input += call(std::to_string(i), "q" + std::to_string(i)) + "\n";
    auto outcome = serve(input, engine, 2);
    ASSERT_TRUE(outcome.result);
    ASSERT_EQ(outcome.out.size(), 20u);
    // Each answer must stand at the place of its request and carry its id and text, so a swap of
    // any two would show.
    for (int i = 0; i < 20; ++i) {
        EXPECT_EQ(outcome.out[static_cast<std::size_t>(i)], R"({"jsonrpc":"2.0","id":)" + std::to_string(i) +
                                                                R"(,"result":{"content":[{"text":"q)" +
                                                                std::to_string(i) + R"(","type":"text"}]}})");
    }
    // Exactly 1: a higher number means overlapping searches, and 0 would mean the engine never
    // ran.
    EXPECT_EQ(most->load(), 1);
}

}  // namespace
}  // namespace veltrin
