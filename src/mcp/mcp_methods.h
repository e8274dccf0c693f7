#pragma once

// The method table of the HTTP transports for everything except "tools/call", which their dispatcher
// runs itself (it needs the engine, progress and timing). Pure: no I/O, no engine, no state.

#include "mcp/jsonrpc.h"

namespace veltrin {

// Answers "initialize", "tools/list", "prompts/list", "prompts/get", "resources/list" and
// "resources/read"; any other method gets -32601 "Method not found: {method}" (the method cut by echo_of).
// The answer carries the request's id. "tools/call" is not handled here: passing it is a caller's bug,
// answered with -32603 "tools/call should use handle_mcp_request_with_progress" rather than a crash.
JsonRpcResponse handle_mcp_request(const JsonRpcRequest& request);

}  // namespace veltrin
