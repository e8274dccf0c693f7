#pragma once

// What the server tells MCP clients about itself: its identity and its one tool, "veltrin".
// Every object here is composed key by key, so it is a sorted nlohmann::json: written, its keys
// come out in ascending byte order whatever order they were added in.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string_view>

#include "veltrin/build_info.h"

namespace veltrin {

struct Config;

inline constexpr std::string_view PROTOCOL_VERSION = "2024-11-05";
inline constexpr std::string_view SERVER_NAME = "veltrin";
inline constexpr std::string_view SERVER_VERSION = build_info::VERSION;
inline constexpr std::string_view TOOL_NAME = "veltrin";

// {"name":"veltrin","version":"1.3.2"}
nlohmann::json server_info();

// The "initialize" results: stdio announces only tools, HTTP also prompts and resources.
nlohmann::json initialize_result_stdio();
nlohmann::json initialize_result_http();

// The tool object as the stdio transport describes it: the description names the search model and,
// unless max_query_plan is 1, how many sub-questions a query is split into.
nlohmann::json tool_definition_stdio(std::string_view search_model_id, std::uint32_t max_query_plan);
nlohmann::json tool_definition_stdio(const Config& config);
// The tool object of the HTTP transports: fixed texts.
nlohmann::json tool_definition_http();

// The member `key` of `value` when it is an object holding it; nullptr otherwise. How both transports
// read a tools/call's params ("name", "arguments", "query") without throwing on a wrong shape.
const nlohmann::json* json_member(const nlohmann::json& value, const char* key);

}  // namespace veltrin
