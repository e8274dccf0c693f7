/*
 * Passes single requests straight to handle_stdio_request and compares the response or protocol
 * error with exact expected values. A test builds its request with request() and runs it through
 * handle(), which blocks until the coroutine has ended. It then looks at the Result and, where it
 * matters, at the queries the engine recorded and the log captured from standard error. The
 * fixture is rebuilt for each test, so recorded queries never carry over. A test that wants
 * another outcome sets engine.outcome before the call, because the engine reads it only while
 * answering.
 */
#include "mcp/stdio_handler.h"

#include <gtest/gtest.h>

#include <vector>

#include "mcp/tool.h"
#include "support/log_lines.h"
#include "support/run_blocking.h"
#include "support/scripted_engine.h"
#include "util/log.h"

namespace veltrin {
namespace {

using nlohmann::json;
using testing::run_blocking;

// An engine that records its queries and answers with a fixed outcome.
struct FakeEngine {
    // In order of arrival; still empty after a call means the request was turned down before any
    // search.
    std::vector<std::string> queries;
    // Copied out by each search, so one value serves any number of calls, and it may hold an error
    // instead of a text.
    Result<std::string> outcome = std::string("答案");

    // The returned engine keeps a pointer to this object, so the FakeEngine must stay where it is
    // and outlive it.
    testing::ScriptedEngine function() {
        return testing::ScriptedEngine([this](std::string query) -> asio::awaitable<Result<std::string>> {
            queries.push_back(std::move(query));
            co_return outcome;
        });
    }
};

// Unless a test passes its own id, the request carries the number 1, which is the id in the
// expected JSON below.
JsonRpcRequest request(std::string method, std::optional<json> params = std::nullopt,
                       std::optional<json> id = json(1)) {
    return JsonRpcRequest{"2.0", std::move(method), std::move(params), std::move(id)};
}

Config config_with(std::string model, std::uint32_t plan) {
    Config config;
    config.search_model_id = std::move(model);
    config.max_query_plan = plan;
    return config;
}

// The request and configuration are often temporaries of the caller; they last until the blocking
// run is over, so the coroutine can use its references throughout.
Result<JsonRpcResponse> handle(const JsonRpcRequest& req, const Config& config, const SearchEngine& search) {
    return run_blocking(handle_stdio_request(req, config, search));
}

class StdioDispatcher : public ::testing::Test {
protected:
    // Info level is needed by the tests that expect the INFO lines of a search.
    void SetUp() override { log::configure(log::Level::Info, false); }
    Config config = config_with("sonar", 1);
    FakeEngine engine;
    // Must stay below `engine`: members are initialised in declaration order, and destroyed in
    // reverse, so the engine it points to exists for its whole life.
    testing::ScriptedEngine search = engine.function();
};

TEST_F(StdioDispatcher, InitializeAnnouncesOnlyTools) {
    // The client names another protocol version than the one in the answer: the server states its
    // own rather than echoing the request.
    auto response = handle(request("initialize", json{{"protocolVersion", "2025-06-18"}}), config, search);
    ASSERT_TRUE(response);
    EXPECT_EQ(
        serialize(*response),
        R"({"jsonrpc":"2.0","id":1,"result":{"capabilities":{"tools":{}},"protocolVersion":"2024-11-05",)"
        R"("serverInfo":{"name":"veltrin","version":"1.3.2"}}})");
}

TEST_F(StdioDispatcher, ToolsListFollowsTheConfiguration) {
    // Differs from the fixture's configuration, so the definition must come from the one passed
    // with the call. The id is a string here and has to come back as one.
    const Config plan3 = config_with("sonar-pro", 3);
    auto response = handle(request("tools/list", std::nullopt, json("x")), plan3, search);
    ASSERT_TRUE(response);
    EXPECT_EQ(response->id, json("x"));
    EXPECT_EQ(response->result, (json{{"tools", json::array({tool_definition_stdio("sonar-pro", 3)})}}));
}

// Names are matched exactly: "Initialize" fails on its capital and "tools/list " on its trailing
// space.
TEST_F(StdioDispatcher, EveryOtherMethodIsAProtocolError) {
    for (const char* method :
         {"ping", "notifications/initialized", "prompts/list", "Initialize", "tools/list "}) {
        SCOPED_TRACE(method);
        auto response = handle(request(method), config, search);
        ASSERT_FALSE(response);
        EXPECT_EQ(response.error(), SearchError::protocol(std::string("未知方法: ") + method));
        EXPECT_EQ(response.error().display(), std::string("协议错误: 未知方法: ") + method);
    }
    // The method is the client's text: only its first ECHO_LIMIT bytes come back.
    auto response = handle(request(std::string(1024 * 1024, 'm')), config, search);
    ASSERT_FALSE(response);
    // 1024 * 1024 is the 1048576 of the suffix, which gives the length of the whole method name,
    // not of the part that was cut off.
    EXPECT_EQ(response.error(),
              SearchError::protocol("未知方法: " + std::string(ECHO_LIMIT, 'm') + "…(1048576 bytes)"));
}

// The checks run from the outside in: params present, name a string, name known, query a string.
// Only absent params give the first message; params of the wrong shape, such as an array, already
// count as lacking a name.
TEST_F(StdioDispatcher, ToolCallChecksItsArgumentsInOrder) {
    struct Case {
        std::optional<json> params;
        std::string error;
    } cases[] = {
        {std::nullopt, "缺少参数"},
        {json::array({1}), "缺少工具名称"},
        {json("veltrin"), "缺少工具名称"},
        {json::object(), "缺少工具名称"},
        {json{{"name", 5}, {"arguments", {{"query", "q"}}}}, "缺少工具名称"},
        {json{{"name", "web_search"}, {"arguments", {{"query", "q"}}}}, "未知工具: web_search"},
        // The name is checked before the arguments.
        {json{{"name", "Veltrin"}}, "未知工具: Veltrin"},
        {json{{"name", std::string(1024 * 1024, 't')}},
         "未知工具: " + std::string(ECHO_LIMIT, 't') + "…(1048576 bytes)"},
        {json{{"name", "veltrin"}}, "缺少查询参数"},
        {json{{"name", "veltrin"}, {"arguments", "q"}}, "缺少查询参数"},
        {json{{"name", "veltrin"}, {"arguments", json::object()}}, "缺少查询参数"},
        {json{{"name", "veltrin"}, {"arguments", {{"query", 42}}}}, "缺少查询参数"},
        {json{{"name", "veltrin"}, {"arguments", {{"query", nullptr}}}}, "缺少查询参数"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.params ? c.params->dump() : "no params");
        auto response = handle(request("tools/call", c.params), config, search);
        ASSERT_FALSE(response);
        EXPECT_EQ(response.error(), SearchError::protocol(c.error));
    }
    // The queries add up over all the cases, so one check after the loop catches a search started
    // by any of them.
    EXPECT_TRUE(engine.queries.empty());
}

TEST_F(StdioDispatcher, ToolCallSearchesAndLogsTheLengthInCharacters) {
    engine.outcome = std::string("北京今天晴, 25°C");
    ::testing::internal::CaptureStderr();
    auto response = handle(request("tools/call", json{{"name", "veltrin"},
                                                      {"arguments", {{"query", "北京天气"}, {"extra", true}}},
                                                      {"other", 1}}),
                           config, search);
    // Ends the capture before the first assertion, so a fatal failure cannot leave standard error
    // redirected.
    const auto log = testing::parse_log(::testing::internal::GetCapturedStderr());
    ASSERT_TRUE(response);
    // The unknown members "extra" and "other" in the request neither fail the call nor reach the
    // engine.
    EXPECT_EQ(engine.queries, std::vector<std::string>{"北京天气"});
    EXPECT_EQ(serialize(*response),
              R"({"jsonrpc":"2.0","id":1,"result":{"content":[{"text":"北京今天晴, 25°C","type":"text"}]}})");
    // The answer has 11 characters but 22 bytes in UTF-8: five Chinese characters of three bytes,
    // "°" of two and five of one. A count of bytes would fail here.
    EXPECT_EQ(testing::messages_at(log, "INFO"),
              (std::vector<std::string>{"搜索查询: 北京天气", "搜索成功,返回 11 字符"}));
}

// The query is checked for presence and type, not for length. An empty answer likewise still gives
// one text item, not an empty content array.
TEST_F(StdioDispatcher, EmptyQueryIsSearched) {
    engine.outcome = std::string();
    auto response = handle(request("tools/call", json{{"name", "veltrin"}, {"arguments", {{"query", ""}}}}),
                           config, search);
    ASSERT_TRUE(response);
    EXPECT_EQ(engine.queries, std::vector<std::string>{""});
    EXPECT_EQ(response->result, (json{{"content", json::array({{{"text", ""}, {"type", "text"}}})}}));
}

TEST_F(StdioDispatcher, SearchFailureIsReturnedUnchanged) {
    engine.outcome = tl::unexpected(SearchError::api(401, "认证失败，请检查 API_KEY 是否正确"));
    ::testing::internal::CaptureStderr();
    auto response = handle(request("tools/call", json{{"name", "veltrin"}, {"arguments", {{"query", "q"}}}}),
                           config, search);
    const auto log = testing::parse_log(::testing::internal::GetCapturedStderr());
    ASSERT_FALSE(response);
    EXPECT_EQ(response.error(), SearchError::api(401, "认证失败，请检查 API_KEY 是否正确"));
    // The line about the query is written before the search, so it appears even on failure; the
    // success line must not follow it.
    EXPECT_EQ(testing::messages_at(log, "INFO"), std::vector<std::string>{"搜索查询: q"});
}

}  // namespace
}  // namespace veltrin
