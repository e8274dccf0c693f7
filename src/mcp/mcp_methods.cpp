/*
 * Answers the HTTP methods whose reply needs nothing but the request, by comparing the method name
 * exactly, case included, and returning from the first match. Both successes and refusals are
 * ordinary responses that carry request.id, so a caller has no separate error path to handle.
 */
#include "mcp/mcp_methods.h"

#include "mcp/tool.h"

namespace veltrin {

JsonRpcResponse handle_mcp_request(const JsonRpcRequest& request) {
    const std::string& method = request.method;
    if (method == "initialize") return JsonRpcResponse::success(request.id, initialize_result_http());
    if (method == "tools/list") {
        // The outer braces make an object with the single member "tools"; json::array() states the
        // list explicitly, so one definition still yields an array of one element.
        return JsonRpcResponse::success(request.id,
                                        {{"tools", nlohmann::json::array({tool_definition_http()})}});
    }
    if (method == "prompts/list") {
        return JsonRpcResponse::success(request.id, {{"prompts", nlohmann::json::array()}});
    }
    if (method == "prompts/get")
        return JsonRpcResponse::failure(request.id, INVALID_PARAMS, "No prompts available");
    if (method == "resources/list") {
        return JsonRpcResponse::success(request.id, {{"resources", nlohmann::json::array()}});
    }
    if (method == "resources/read") {
        return JsonRpcResponse::failure(request.id, INVALID_PARAMS, "No resources available");
    }
    if (method == "tools/call") {
        return JsonRpcResponse::failure(request.id, INTERNAL_ERROR,
                                        "tools/call should use handle_mcp_request_with_progress");
    }
    return JsonRpcResponse::failure(request.id, METHOD_NOT_FOUND, "Method not found: " + echo_of(method));
}

}  // namespace veltrin
