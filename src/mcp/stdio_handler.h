#pragma once

// The stdio dispatcher: answers "initialize", "tools/list" and "tools/call"; every failure, of the
// dispatcher or of the search, comes back as a SearchError that the stdio server turns into -32603.

#include <functional>
#include <string>

#include "core/config.h"
#include "core/search_error.h"
#include "mcp/jsonrpc.h"
#include "net/asio.h"

namespace veltrin {

// The engine as the dispatchers need it: one search, its result text or its error. Production passes
// SearchClient::search; tests pass a fake. May be awaited from any worker thread.
using SearchFunction = std::function<asio::awaitable<Result<std::string>>(std::string query)>;

// Returns the response for `request` or the error to report. `request`, `config` and `search` must
// outlive the returned awaitable (await it at once). Logs "搜索查询: …" before and "搜索成功,返回 N 字符"
// after a successful search.
asio::awaitable<Result<JsonRpcResponse>> handle_stdio_request(const JsonRpcRequest& request,
                                                              const Config& config,
                                                              const SearchFunction& search);

}  // namespace veltrin
