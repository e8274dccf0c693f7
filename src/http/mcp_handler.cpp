#include "http/mcp_handler.h"

#include <exception>
#include <utility>

#include "http/session_store.h"
#include "net/json_body.h"
#include "net/sse.h"
#include "net/url.h"
#include "util/log.h"
#include "util/log_clip.h"
#include "util/uuid.h"

namespace veltrin::http {
namespace {

// The response's id in the log lines' debug form: a null id is None, as the request's was.
std::string response_id_for_log(const JsonRpcResponse& response) {
    return response.id.is_null() ? std::string("None") : clip_for_log(id_debug(response.id));
}

const char* status_of(const JsonRpcResponse& response) { return response.error ? "error" : "success"; }

ToolCallOptions tool_call_options(const AppState& state) {
    ToolCallOptions options;
    options.progress_interval = 5 * state.options.mcp_second;
    return options;
}

// The value of the last "session" parameter, as a map of the query string would hold it.
std::optional<std::string> session_parameter(const net::Request& request) {
    std::optional<std::string> value;
    for (auto& [name, text] : request.query_params()) {
        if (name == "session") value = std::move(text);
    }
    return value;
}

// The method and id as the log lines show them, cut short: both come from the client.
std::string method_for_log(const JsonRpcRequest& rpc) { return clip_for_log(rpc.method); }
std::string id_for_log(const std::optional<nlohmann::json>& id) { return clip_for_log(id_debug(id)); }

}  // namespace

ToolCallContext tool_call_context(const AppState& state) {
    const std::shared_ptr<const Settings> settings = state.settings.current();
    return ToolCallContext{settings->client, settings->config->search_model_id};
}

asio::awaitable<net::Response> mcp_http_handler(SharedState state, net::Request& request) {
    auto body = co_await net::json_body(request, detail::request_schema());
    if (!body) co_return std::move(body.error());
    const JsonRpcRequest rpc = request_from_decoded(std::move(*body));
    const std::string request_uuid = uuid_v4();
    log::info("MCP HTTP 请求: method={}, id={} [{}]", method_for_log(rpc), id_for_log(rpc.id), request_uuid);

    const ToolCallContext context = tool_call_context(*state);
    auto handling = handle_mcp_request_with_progress(rpc, context, std::nullopt, tool_call_options(*state));
    const JsonRpcResponse response = co_await std::move(handling);
    log::info("MCP HTTP 响应: method={}, status={}, id={} [{}]", method_for_log(rpc), status_of(response),
              response_id_for_log(response), request_uuid);
    co_return net::Response::json(200, serialize(response));
}

asio::awaitable<net::Response> mcp_session_message_handler(SharedState state, net::Request& request) {
    // The session id is this route's only credential: it is checked before the body is read or anything
    // the client sent is logged.
    const std::optional<std::string> session_id = session_parameter(request);
    if (!session_id) {
        log::warn("MCP SSE 请求失败: 缺少 session 参数");
        co_return net::Response::empty(400);
    }
    SessionAdmission admission = state->sessions->admit(*session_id, std::chrono::steady_clock::now());
    if (admission.outcome == SessionAdmission::Outcome::unknown) {
        log::warn("MCP SSE 请求失败: session 不存在");
        co_return net::Response::empty(400);
    }
    if (admission.outcome == SessionAdmission::Outcome::busy) {
        log::warn("MCP SSE 请求被拒绝: 会话 {} 待推送的响应已满", session_id_for_log(*session_id));
        net::Response busy = net::Response::empty(429);
        busy.add_header("Retry-After", "1");
        co_return busy;
    }

    auto body = co_await net::json_body(request, detail::request_schema());
    if (!body) co_return std::move(body.error());
    JsonRpcRequest rpc = request_from_decoded(std::move(*body));
    std::string request_uuid = uuid_v4();
    log::info("MCP SSE 请求: method={}, session={}, id={} [{}]", method_for_log(rpc),
              session_id_for_log(*session_id), id_for_log(rpc.id), request_uuid);
    // Answered in the background: several requests of one session run at once, and their answers reach
    // the stream in the order they finish.
    asio::co_spawn(state->executor,
                   process_session_request(state, std::move(rpc), std::move(admission.sender),
                                           std::move(request_uuid), std::move(admission.place)),
                   [](const std::exception_ptr& failure) { log::task_failure("MCP 会话请求任务", failure); });
    co_return net::Response::empty(202);
}

asio::awaitable<void> process_session_request(SharedState state, JsonRpcRequest request, SessionSender sender,
                                              std::string request_uuid, BacklogPlace place) {
    const ToolCallContext context = tool_call_context(*state);
    auto handling = handle_mcp_request_with_progress(request, context, sender, tool_call_options(*state));
    const JsonRpcResponse response = co_await std::move(handling);
    log::info("MCP SSE 响应: method={}, status={}, id={} [{}]", method_for_log(request), status_of(response),
              response_id_for_log(response), request_uuid);
    auto pushing = sender.send(net::SseEvent::named("message", serialize(response)));
    const bool pushed = co_await std::move(pushing);
    if (!pushed) log::warn("通过 SSE 推送响应失败: channel closed");
    // `place` goes with this frame: the backlog counts the request until its answer is on the stream.
    (void)place;
}

}  // namespace veltrin::http
