#pragma once

// MCP over HTTP: the stateless POST /http and POST /mcp?session= of the SSE transport, whose answers go to
// the session's event stream.

#include <string>

#include "http/app_state.h"
#include "http/session_store.h"
#include "mcp/call_registry.h"
#include "mcp/http_dispatcher.h"
#include "mcp/jsonrpc.h"
#include "net/asio.h"
#include "net/request.h"
#include "net/response.h"

namespace veltrin::http {

// The settings in force now, as a tool call keeps them until it ends.
ToolCallContext tool_call_context(const AppState& state);

// POST /http: 200 with the JSON-RPC response (errors included); the body reader's 400/413/415/422 before.
// A tool call that carries a progress token from a client that accepts text/event-stream is answered with
// an event stream instead: its progress notifications, then the response, each as a "message" event.
// Closing that stream, or a notifications/cancelled naming the call from the same client (address and
// key), stops its search and it is not answered. Every other request is answered as before, and a client
// that disconnects from a plain answer still lets its search run to its end.
asio::awaitable<net::Response> mcp_http_handler(SharedState state, net::Request& request);

// POST /mcp?session={id}: 202 at once, the response follows on the session stream; 400 with an empty body
// when the session parameter is missing or names no live session (exact match, stream still open); 429
// with an empty body and Retry-After: 1 when the session already prepares as many answers as its stream
// holds, or when the request's bytes (session_byte_limits, request_charge) would pass what this session,
// or all sessions together, may hold unread. A short "notifications/cancelled" to such a session is still
// applied (202, not answered). The session is looked up before the body is read or anything of the
// request is logged.
asio::awaitable<net::Response> mcp_session_message_handler(SharedState state, net::Request& request);

// Answers one session request and pushes the "message" event; logs WARN "通过 SSE 推送响应失败: channel
// closed" when the stream is gone. `place` holds the request's place in the session's backlog until then;
// its bytes go on with the answer until the stream takes it.
// A tool call registered as `call` in the session's `calls` is not answered once cancelled; one that
// carries a progress token sends its progress notifications as "message" events before the answer.
asio::awaitable<void> process_session_request(SharedState state, JsonRpcRequest request, SessionSender sender,
                                              std::string request_uuid, BacklogPlace place,
                                              std::shared_ptr<CallRegistry> calls = nullptr,
                                              CallRegistry::Handle call = nullptr);

}  // namespace veltrin::http
