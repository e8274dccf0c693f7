#pragma once

// The stdio dispatcher: answers "initialize", "tools/list" and "tools/call"; every failure, of the
// dispatcher or of the search, comes back as a SearchError that the stdio server turns into -32603.

#include <stop_token>
#include <string>

#include "core/config.h"
#include "core/search_error.h"
#include "engine/search_engine.h"
#include "mcp/jsonrpc.h"
#include "mcp/progress_notifier.h"
#include "net/asio.h"

namespace veltrin {

struct StdioCallOptions {
    // Where the MCP progress notifications of a tool call that asked for them go (their JSON texts), all
    // of them before the call returns. Without a sink the token is ignored.
    ProgressNotifier::Sink notify;
    NotifierOptions notifier;
    // Stops the search; the call then fails with search_cancelled(), which nobody is answered with.
    std::stop_token stop;
};

// Returns the response for `request` or the error to report. `request`, `config` and `engine` must
// outlive the returned awaitable (await it at once). Logs "搜索查询: …" before and "搜索成功,返回 N 字符"
// after a successful search.
asio::awaitable<Result<JsonRpcResponse>> handle_stdio_request(const JsonRpcRequest& request,
                                                              const Config& config,
                                                              const SearchEngine& engine,
                                                              StdioCallOptions options = {});

}  // namespace veltrin
