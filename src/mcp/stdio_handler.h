#pragma once

// The stdio dispatcher: answers "initialize", "tools/list" and "tools/call"; every failure, of the
// dispatcher or of the search, comes back as a SearchError that the stdio server turns into -32603.

#include <string>

#include "core/config.h"
#include "core/search_error.h"
#include "engine/search_engine.h"
#include "mcp/jsonrpc.h"
#include "net/asio.h"

namespace veltrin {

// Returns the response for `request` or the error to report. `request`, `config` and `engine` must
// outlive the returned awaitable (await it at once). Logs "搜索查询: …" before and "搜索成功,返回 N 字符"
// after a successful search.
asio::awaitable<Result<JsonRpcResponse>> handle_stdio_request(const JsonRpcRequest& request,
                                                              const Config& config,
                                                              const SearchEngine& engine);

}  // namespace veltrin
