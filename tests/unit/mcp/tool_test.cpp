/*
 * Pins the handshake and tool-definition JSON that the stdio and HTTP variants of the MCP server
 * hand out. Three tests compare the compact text, so a change in key order, escaping or wording
 * fails them; the query-plan test compares JSON values instead. The stdio definition is built from
 * a model name and a query plan, passed directly or through a Config, while the HTTP definition
 * takes no input.
 */
#include "mcp/tool.h"

#include <gtest/gtest.h>

#include "core/config.h"
#include "mcp/jsonrpc.h"
#include "util/json_text.h"

namespace veltrin {
namespace {

TEST(ToolDefinition, InitializeResultsAnnounceTheirCapabilities) {
    // Both results share protocolVersion and serverInfo; they differ in capabilities, where HTTP
    // adds prompts and resources to tools.
    EXPECT_EQ(json_text::compact(initialize_result_stdio()),
              R"({"capabilities":{"tools":{}},"protocolVersion":"2024-11-05",)"
              R"("serverInfo":{"name":"veltrin","version":"1.3.2"}})");
    EXPECT_EQ(json_text::compact(initialize_result_http()),
              R"({"capabilities":{"prompts":{},"resources":{},"tools":{}},"protocolVersion":"2024-11-05",)"
              R"("serverInfo":{"name":"veltrin","version":"1.3.2"}})");
}

TEST(ToolDefinition, StdioDescriptionDependsOnTheQueryPlan) {
    struct Case {
        std::uint32_t max_query_plan;
        std::string description;
    } cases[] = {
        {1, "使用 AI 模型 (sonar-pro) 进行网络搜索。直接搜索用户查询，返回详细的搜索结果。"},
        {3,
         "使用 AI 模型 (sonar-pro) 进行网络搜索。\n\n多维度搜索模式：服务端自动将查询拆分成 3 "
         "个子问题并并发执行，直接返回所有子查询结果（不整合）。单次调用即可完成多维度搜索。"},
        // Only 1 means direct search; 0 still gets the multi-dimensional text.
        {0,
         "使用 AI 模型 (sonar-pro) 进行网络搜索。\n\n多维度搜索模式：服务端自动将查询拆分成 0 "
         "个子问题并并发执行，直接返回所有子查询结果（不整合）。单次调用即可完成多维度搜索。"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.max_query_plan);
        const nlohmann::json tool = tool_definition_stdio("sonar-pro", c.max_query_plan);
        // Comparing the description by itself reports a text mismatch without the schema around
        // it; the whole-object check below then rules out missing or extra keys.
        EXPECT_EQ(tool["description"], c.description);
        // In nlohmann's brace syntax a list of pairs that start with a string becomes an object,
        // while the one-element {"query"} becomes the array ["query"].
        const nlohmann::json expected = {
            {"description", c.description},
            {"inputSchema",
             {{"properties", {{"query", {{"description", "搜索查询内容"}, {"type", "string"}}}}},
              {"required", {"query"}},
              {"type", "object"}}},
            {"name", "veltrin"}};
        EXPECT_EQ(tool, expected);
    }
}

TEST(ToolDefinition, StdioToolIsWrittenWithSortedKeysAndUnescapedText) {
    Config config;
    config.search_model_id = "m";
    config.max_query_plan = 1;
    EXPECT_EQ(json_text::compact(tool_definition_stdio(config)),
              R"({"description":"使用 AI 模型 (m) 进行网络搜索。直接搜索用户查询，返回详细的搜索结果。",)"
              R"("inputSchema":{"properties":{"query":{"description":"搜索查询内容","type":"string"}},)"
              R"("required":["query"],"type":"object"},"name":"veltrin"})");
}

TEST(ToolDefinition, HttpToolIsFixed) {
    EXPECT_EQ(json_text::compact(tool_definition_http()),
              R"({"description":"Search using AI-powered multi-dimensional query analysis",)"
              R"("inputSchema":{"properties":{"query":{"description":"The search query","type":"string"}},)"
              R"("required":["query"],"type":"object"},"name":"veltrin"})");
}

}  // namespace
}  // namespace veltrin
