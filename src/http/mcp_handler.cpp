#include "http/mcp_handler.h"

#include <exception>
#include <utility>

#include "http/session_store.h"
#include "net/json_body.h"
#include "net/sse.h"
#include "net/url.h"
#include "util/log.h"
#include "util/uuid.h"

namespace veltrin::http {
namespace {

// The response's id in the log lines' debug form: a null id is None, as the request's was.
std::string response_id_debug(const JsonRpcResponse& response) {
    return response.id.is_null() ? std::string("None") : id_debug(response.id);
}

const char* status_of(const JsonRpcResponse& response) { return response.error ? "error" : "success"; }

ToolCallOptions tool_call_options(const AppState& state) {
    return ToolCallOptions{5 * state.options.mcp_second};
}

// The value of the last "session" parameter, as a map of the query string would hold it.
std::optional<std::string> session_parameter(const net::Request& request) {
    std::optional<std::string> value;
    for (auto& [name, text] : request.query_params()) {
        if (name == "session") value = std::move(text);
    }
    return value;
}

}  // namespace

asio::awaitable<ToolCallState::EngineLease> AppToolCallState::lease_engine() const {
    auto guard = std::make_shared<net::RwLock<std::shared_ptr<const SearchEngine>>::ReadGuard>(
        co_await state_->client.read());
    std::shared_ptr<const SearchEngine> engine = **guard;
    co_return EngineLease{std::move(engine), std::move(guard)};
}

asio::awaitable<std::string> AppToolCallState::search_model_id() const {
    auto config = co_await state_->config.read();
    co_return (*config)->search_model_id;
}

asio::awaitable<net::Response> mcp_http_handler(SharedState state, net::Request& request) {
    auto body = net::json_body(request, detail::request_schema());
    if (!body) co_return std::move(body.error());
    const JsonRpcRequest rpc = request_from_decoded(std::move(*body));
    const std::string request_uuid = uuid_v4();
    log::info("MCP HTTP 请求: method={}, id={} [{}]", rpc.method, id_debug(rpc.id), request_uuid);

    const AppToolCallState tool_state(state);
    auto handling =
        handle_mcp_request_with_progress(rpc, tool_state, std::nullopt, tool_call_options(*state));
    const JsonRpcResponse response = co_await std::move(handling);
    log::info("MCP HTTP 响应: method={}, status={}, id={} [{}]", rpc.method, status_of(response),
              response_id_debug(response), request_uuid);
    co_return net::Response::json(200, serialize(response));
}

asio::awaitable<net::Response> mcp_session_message_handler(SharedState state, net::Request& request) {
    auto body = net::json_body(request, detail::request_schema());
    if (!body) co_return std::move(body.error());
    JsonRpcRequest rpc = request_from_decoded(std::move(*body));
    std::string request_uuid = uuid_v4();

    const std::optional<std::string> session_id = session_parameter(request);
    if (!session_id) {
        log::warn("MCP SSE 请求失败: 缺少 session 参数");
        co_return net::Response::empty(400);
    }
    log::info("MCP SSE 请求: method={}, session={}, id={} [{}]", rpc.method, *session_id, id_debug(rpc.id),
              request_uuid);
    std::optional<SessionSender> sender =
        state->sessions->touch(*session_id, std::chrono::steady_clock::now());
    if (!sender) {
        log::warn("MCP SSE 请求失败: session 不存在");
        co_return net::Response::empty(400);
    }
    // Answered in the background: several requests of one session run at once, and their answers reach
    // the stream in the order they finish.
    asio::co_spawn(
        state->executor,
        process_session_request(state, std::move(rpc), std::move(*sender), std::move(request_uuid)),
        [](const std::exception_ptr& failure) { log::task_failure("MCP 会话请求任务", failure); });
    co_return net::Response::empty(202);
}

asio::awaitable<void> process_session_request(SharedState state, JsonRpcRequest request, SessionSender sender,
                                              std::string request_uuid) {
    const AppToolCallState tool_state(state);
    auto handling = handle_mcp_request_with_progress(request, tool_state, sender, tool_call_options(*state));
    const JsonRpcResponse response = co_await std::move(handling);
    log::info("MCP SSE 响应: method={}, status={}, id={} [{}]", request.method, status_of(response),
              response_id_debug(response), request_uuid);
    auto pushing = sender.send(net::SseEvent::named("message", serialize(response)));
    const bool pushed = co_await std::move(pushing);
    if (!pushed) log::warn("通过 SSE 推送响应失败: channel closed");
}

}  // namespace veltrin::http
