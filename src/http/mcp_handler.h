#pragma once

// MCP over HTTP: the stateless POST /http and POST /mcp?session= of the SSE transport, whose answers go to
// the session's event stream.

#include <string>

#include "http/app_state.h"
#include "mcp/http_dispatcher.h"
#include "mcp/jsonrpc.h"
#include "net/asio.h"
#include "net/request.h"
#include "net/response.h"

namespace veltrin::http {

// The tool call's view of AppState: the engine under the client lock, the model under the config lock.
class AppToolCallState final : public ToolCallState {
public:
    explicit AppToolCallState(SharedState state) : state_(std::move(state)) {}
    asio::awaitable<EngineLease> lease_engine() const override;
    asio::awaitable<std::string> search_model_id() const override;

private:
    SharedState state_;
};

// POST /http: 200 with the JSON-RPC response (errors included); the body reader's 400/413/415/422 before.
asio::awaitable<net::Response> mcp_http_handler(SharedState state, net::Request& request);

// POST /mcp?session={id}: 202 at once, the response follows on the session stream; 400 with an empty body
// when the session parameter is missing or names no live session (exact match).
asio::awaitable<net::Response> mcp_session_message_handler(SharedState state, net::Request& request);

// Answers one session request and pushes the "message" event; logs WARN "通过 SSE 推送响应失败: channel
// closed" when the stream is gone.
asio::awaitable<void> process_session_request(SharedState state, JsonRpcRequest request, SessionSender sender,
                                              std::string request_uuid);

}  // namespace veltrin::http
