#pragma once

// The dispatcher of the two HTTP transports (the stateless endpoint and the SSE sessions). It runs
// "tools/call" itself, with standard JSON-RPC error codes, a metadata object in the result and, for
// session calls, progress on the session stream; every other method goes to handle_mcp_request.

#include <chrono>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <stop_token>
#include <string>
#include <tl/expected.hpp>

#include "async/channel.h"
#include "engine/search_engine.h"
#include "mcp/jsonrpc.h"
#include "mcp/progress_notifier.h"
#include "net/asio.h"
#include "net/sse.h"

namespace veltrin {

// The sending side of a session's event stream (the SSE transport's channel).
using SessionSender = async::EventSender<net::SseEvent>;

// The longest query a tool call accepts, in characters. Fixed: the max_query_length setting governs
// the REST search only.
inline constexpr std::size_t MAX_TOOL_QUERY_CHARS = 10000;

// What a tool call works with, taken once when its request starts: a reload of the server's settings
// meanwhile changes neither, and nothing is locked while the search runs.
struct ToolCallContext {
    std::shared_ptr<const SearchEngine> engine;
    std::string search_model_id;
};

struct ToolCallOptions {
    // Period of the ": progress {5k} searching..." comments while a session's search runs. The
    // comments always count in steps of 5 (seconds at the normal period); tests shorten the period.
    std::chrono::steady_clock::duration progress_interval = std::chrono::seconds(5);
    // Where the MCP progress notifications of a call that asked for them (params._meta.progressToken) go,
    // all of them before the call returns. Without a sink the token is ignored.
    ProgressNotifier::Sink notify;
    NotifierOptions notifier;
    // Stops the search. A stopped call returns -32000 with the cancellation's text; the caller, who asked
    // for the stop, answers nothing.
    std::stop_token stop;
};

// Runs a "tools/call" and returns its result object, or the JSON-RPC error to answer with:
// -32602 for bad arguments ("Invalid params", "Unknown tool: Some(\"…\")" with the name cut by echo_of,
// "Unknown tool: None", "Missing query parameter", "Query must be between 1 and 10000 characters"), -32000
// "Search failed: {error}" when the search fails. With a `progress` sink (session calls) the engine's
// events and the ticker's comments are sent there, all of them before this returns. `params` and
// `context` must outlive the await.
asio::awaitable<tl::expected<nlohmann::json, JsonRpcError>> call_search_tool(
    const std::optional<nlohmann::json>& params, const ToolCallContext& context,
    std::optional<SessionSender> progress, ToolCallOptions options = {});

// The answer to any request of the HTTP transports, always with the request's id. "tools/call" goes
// to call_search_tool, everything else to handle_mcp_request. `request` and `context` must outlive the
// await.
asio::awaitable<JsonRpcResponse> handle_mcp_request_with_progress(const JsonRpcRequest& request,
                                                                  const ToolCallContext& context,
                                                                  std::optional<SessionSender> progress,
                                                                  ToolCallOptions options = {});

// The request id as the log lines show it: None, or Some(Number(1)), Some(String("a")), …
std::string id_debug(const std::optional<nlohmann::json>& id);
// A JSON value in the same debug form: Null, Bool(true), Number(1.5), String("a"),
// Array [Number(1)], Object {"k": Null}.
std::string json_debug(const nlohmann::json& value);

}  // namespace veltrin
