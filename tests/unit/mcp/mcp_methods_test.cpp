/*
 * Checks the table that answers MCP methods without running a search. Each request goes straight
 * to handle_mcp_request and the response is compared as written text or as an error object. Known
 * list methods give fixed results, the others give errors, and an unknown name is repeated in the
 * message only up to a byte limit. A request without an id is still answered.
 */
#include "mcp/mcp_methods.h"

#include <gtest/gtest.h>

#include <string>

#include "mcp/tool.h"
#include "unit/mcp/mcp_test_util.h"
#include "util/json_text.h"

namespace veltrin {
namespace {

using nlohmann::json;
using testing::repeat;

// The list methods succeed with empty lists, while reading a single prompt or resource is an error
// because there is none to name. tools/call gets an internal error here: it has to go through the
// dispatcher that can report progress.
TEST(HttpMethodTable, AnswersEachMethodWithTheRequestId) {
    struct Case {
        std::string method;
        std::string answer;
    } cases[] = {
        {"initialize",
         R"({"jsonrpc":"2.0","id":9,"result":{"capabilities":{"prompts":{},"resources":{},"tools":{}},)"
         R"("protocolVersion":"2024-11-05","serverInfo":{"name":"veltrin","version":"1.3.2"}}})"},
        {"tools/list", R"({"jsonrpc":"2.0","id":9,"result":{"tools":[)" +
                           json_text::compact(tool_definition_http()) + "]}}"},
        {"prompts/list", R"({"jsonrpc":"2.0","id":9,"result":{"prompts":[]}})"},
        {"prompts/get",
         R"({"jsonrpc":"2.0","id":9,"error":{"code":-32602,"message":"No prompts available"}})"},
        {"resources/list", R"({"jsonrpc":"2.0","id":9,"result":{"resources":[]}})"},
        {"resources/read",
         R"({"jsonrpc":"2.0","id":9,"error":{"code":-32602,"message":"No resources available"}})"},
        {"ping", R"({"jsonrpc":"2.0","id":9,"error":{"code":-32601,"message":"Method not found: ping"}})"},
        {"tools/call",
         R"({"jsonrpc":"2.0","id":9,"error":{"code":-32603,"message":"tools/call should use handle_mcp_request_with_progress"}})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method);
        // The same stray params go with each method; they must change none of the answers.
        EXPECT_EQ(serialize(handle_mcp_request(JsonRpcRequest{"2.0", c.method, json{{"x", 1}}, json(9)})),
                  c.answer);
    }
}

// The method is the client's text: a long one comes back cut, so that naming megabytes as a method does not
// have them sent back.
TEST(HttpMethodTable, AnUnknownMethodIsRepeatedOnlyUpToTheEchoLimit) {
    // A name of exactly ECHO_LIMIT bytes comes back whole and without a mark. One byte more and
    // the text is cut at 256, with the full size of 257 appended, so the reader can tell how much
    // is missing.
    const struct {
        std::string method;
        std::string message;
    } cases[] = {
        {repeat("m", ECHO_LIMIT), "Method not found: " + repeat("m", ECHO_LIMIT)},
        {repeat("m", ECHO_LIMIT + 1), "Method not found: " + repeat("m", ECHO_LIMIT) + "…(257 bytes)"},
        {repeat("m", 4 * 1024 * 1024), "Method not found: " + repeat("m", ECHO_LIMIT) + "…(4194304 bytes)"},
        // Cut on a character boundary: 85 three-byte characters fill 255 of the 256 bytes.
        {repeat("搜", 100), "Method not found: " + repeat("搜", 85) + "…(300 bytes)"},
    };
    for (const auto& c : cases) {
        // Traces the length and not the name itself, which is 4 MiB in one case.
        SCOPED_TRACE(c.method.size());
        const JsonRpcResponse response =
            handle_mcp_request(JsonRpcRequest{"2.0", c.method, std::nullopt, json(1)});
        ASSERT_TRUE(response.error);
        EXPECT_EQ(*response.error, (JsonRpcError{METHOD_NOT_FOUND, c.message}));
    }
}

// With no id to repeat, the response carries null. The method is not in the table, so even this
// standard notification yields "Method not found" at this level.
TEST(HttpMethodTable, NotificationsAreAnsweredWithNullId) {
    EXPECT_EQ(
        serialize(handle_mcp_request(
            JsonRpcRequest{"2.0", "notifications/initialized", std::nullopt, std::nullopt})),
        R"({"jsonrpc":"2.0","id":null,"error":{"code":-32601,"message":"Method not found: notifications/initialized"}})");
}

}  // namespace
}  // namespace veltrin
