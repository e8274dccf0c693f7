/*
 * Builds the JSON objects that describe the server and its tool, and looks up members in JSON
 * received from clients. The stdio and HTTP variants share server_info and query_schema, so they
 * differ only in capabilities and description texts.
 */
#include "mcp/tool.h"

#include <fmt/format.h>

#include <string>

#include "core/config.h"

namespace veltrin {
namespace {

nlohmann::json query_schema(std::string_view description) {
    // The array is spelled out because nlohmann::json guesses the type of a brace list: one made
    // up of pairs that start with a string becomes an object.
    return {
        {"properties", {{"query", {{"description", description}, {"type", "string"}}}}},
        {"required", nlohmann::json::array({"query"})},
        {"type", "object"},
    };
}

}  // namespace

// The pointer refers into `value` and is good only while that object lives unchanged. A member
// holding JSON null still gives a non-null pointer.
const nlohmann::json* json_member(const nlohmann::json& value, const char* key) {
    if (!value.is_object()) return nullptr;
    auto it = value.find(key);
    return it == value.end() ? nullptr : &*it;
}

nlohmann::json server_info() { return {{"name", SERVER_NAME}, {"version", SERVER_VERSION}}; }

nlohmann::json initialize_result_stdio() {
    // json::object() is written as {}, whereas a default-constructed value would come out as null.
    return {
        {"capabilities", {{"tools", nlohmann::json::object()}}},
        {"protocolVersion", PROTOCOL_VERSION},
        {"serverInfo", server_info()},
    };
}

nlohmann::json initialize_result_http() {
    return {
        {"capabilities",
         {{"prompts", nlohmann::json::object()},
          {"resources", nlohmann::json::object()},
          {"tools", nlohmann::json::object()}}},
        {"protocolVersion", PROTOCOL_VERSION},
        {"serverInfo", server_info()},
    };
}

nlohmann::json tool_definition_stdio(std::string_view search_model_id, std::uint32_t max_query_plan) {
    // Only exactly 1 selects the single-search text; 3 gives the other one with "拆分成 3 个子问题", and
    // 0 would take that branch too.
    std::string description =
        max_query_plan == 1
            ? fmt::format("使用 AI 模型 ({}) 进行网络搜索。直接搜索用户查询，返回详细的搜索结果。",
                          search_model_id)
            : fmt::format(
                  "使用 AI 模型 ({}) 进行网络搜索。\n\n多维度搜索模式：服务端自动将查询拆分成 {} "
                  "个子问题并并发执行，直接返回所有子查询结果（不整合）。单次调用即可完成多维度搜索。",
                  search_model_id, max_query_plan);
    return {
        {"description", std::move(description)},
        {"inputSchema", query_schema("搜索查询内容")},
        {"name", TOOL_NAME},
    };
}

nlohmann::json tool_definition_stdio(const Config& config) {
    return tool_definition_stdio(config.search_model_id, config.max_query_plan);
}

nlohmann::json tool_definition_http() {
    return {
        {"description", "Search using AI-powered multi-dimensional query analysis"},
        {"inputSchema", query_schema("The search query")},
        {"name", TOOL_NAME},
    };
}

}  // namespace veltrin
