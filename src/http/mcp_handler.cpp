#include "http/mcp_handler.h"

#include <algorithm>
#include <exception>
#include <utility>

#include "http/session_store.h"
#include "net/json_body.h"
#include "net/sse.h"
#include "net/url.h"
#include "util/ascii.h"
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

// Room for progress notifications of one streamed /http call before its search waits for the client.
constexpr std::size_t HTTP_STREAM_CAPACITY = 16;

asio::awaitable<bool> send_message(SessionSender sender, std::string text) {
    auto sending = sender.send(net::SseEvent::named("message", std::move(text)));
    const bool sent = co_await std::move(sending);
    co_return sent;
}

// Notifications go out as "message" events on `sender`, beside the answer that follows them.
ProgressNotifier::Sink message_sink(SessionSender sender) {
    return [sender = std::move(sender)](std::string text) { return send_message(sender, std::move(text)); };
}

// Who may cancel a /http call: the same client address presenting the same key. Without a session, that is
// as close as the stateless endpoint comes to "the same client".
std::string http_call_scope(const net::Request& request) {
    std::string scope = request.peer().address;
    scope += '\n';
    if (auto header = request.header("authorization")) scope += *header;
    scope += '\n';
    if (auto key = request.query_param("key")) scope += *key;
    return scope;
}

bool accepts_event_stream(const net::Request& request) {
    for (const auto& [name, value] : request.headers()) {
        if (!ascii::iequals(name, "accept")) continue;
        if (ascii::lower(value).find("text/event-stream") != std::string::npos) return true;
    }
    return false;
}

void apply_cancellation(CallRegistry& calls, const Cancellation& cancellation, const std::string& scope,
                        bool unique, std::string_view where) {
    const std::string id = clip_for_log(id_debug(cancellation.request_id));
    const auto outcome = calls.cancel(cancellation.request_id, scope, unique);
    if (outcome == CallRegistry::Outcome::cancelled) {
        log::info("{} 取消工具调用: id={}, 原因: {}", where, id, clip_for_log(cancellation.reason));
    } else if (outcome == CallRegistry::Outcome::ambiguous) {
        log::debug("{} 忽略取消通知: id={} (多个进行中的调用使用这个 id)", where, id);
    } else {
        log::debug("{} 忽略取消通知: id={} (没有进行中的调用)", where, id);
    }
}

// The longest body read from a session whose backlog is full, in case it is a cancellation (a request id
// and a reason): anything longer is refused unread, as every request to a busy session used to be.
constexpr std::size_t BUSY_SESSION_BODY_LIMIT = 16 * 1024;

// A post to a session with no room left: a "notifications/cancelled" still stops the call it names, since
// stopping needs no room; it is not answered (there is no room for the answer, which clients ignore
// anyway: it is the -32601 every notification of a session gets). True when the post was such a
// cancellation; anything else is left to be refused.
asio::awaitable<bool> cancel_in_busy_session(net::Request& request, const std::string& session_id,
                                             std::shared_ptr<CallRegistry> calls) {
    const std::optional<std::uint64_t> length = request.content_length();
    if (!calls || !length || *length > BUSY_SESSION_BODY_LIMIT) co_return false;
    auto body = co_await net::json_body(request, detail::request_schema(), BUSY_SESSION_BODY_LIMIT);
    if (!body) co_return false;
    const JsonRpcRequest rpc = request_from_decoded(std::move(*body));
    const std::optional<Cancellation> cancellation = cancellation_of(rpc);
    if (!cancellation) co_return false;
    log::info("MCP SSE 请求: method={}, session={}, id={} (会话待推送的响应已满，不作应答)",
              method_for_log(rpc), session_id_for_log(session_id), id_for_log(rpc.id));
    apply_cancellation(*calls, *cancellation, {}, false, "MCP SSE");
    co_return true;
}

// A /http tool call answered as an event stream: its notifications, then its response, unless it was
// cancelled (the stream closed, or a cancellation came) before it could answer.
asio::awaitable<void> stream_tool_call(SharedState state, JsonRpcRequest rpc, SessionSender sender,
                                       std::string request_uuid, CallRegistry::Handle call) {
    const ToolCallContext context = tool_call_context(*state);
    ToolCallOptions options = tool_call_options(*state);
    options.notify = message_sink(sender);
    options.stop = call->stop_token();
    auto handling = handle_mcp_request_with_progress(rpc, context, std::nullopt, std::move(options));
    const JsonRpcResponse response = co_await std::move(handling);
    if (!state->http_calls->finish(call)) {
        log::info("MCP HTTP 调用已取消: method={}, id={} [{}]", method_for_log(rpc), id_for_log(rpc.id),
                  request_uuid);
        co_return;
    }
    log::info("MCP HTTP 响应: method={}, status={}, id={} [{}]", method_for_log(rpc), status_of(response),
              response_id_for_log(response), request_uuid);
    auto pushing = send_message(sender, serialize(response));
    co_await std::move(pushing);
}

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

    const std::string scope = http_call_scope(request);
    if (auto cancellation = cancellation_of(rpc)) {
        // Another client may use the same id: an id held by two running calls stops neither.
        apply_cancellation(*state->http_calls, *cancellation, scope, true, "MCP HTTP");
    }

    if (rpc.method == "tools/call" && progress_token(rpc.params) && accepts_event_stream(request)) {
        // Without an id no cancellation can name the call, but closing its stream still stops it.
        CallRegistry::Handle call = state->http_calls->add(rpc.id.value_or(nullptr), scope);
        auto [sender, receiver] = async::make_event_channel<net::SseEvent>(HTTP_STREAM_CAPACITY);
        asio::co_spawn(
            state->executor, stream_tool_call(state, rpc, std::move(sender), request_uuid, call),
            [](const std::exception_ptr& failure) { log::task_failure("MCP HTTP 流式调用任务", failure); });
        net::SseOptions options;
        // The notifications' heartbeat keeps the stream busy.
        options.keep_alive = std::nullopt;
        options.on_close = [calls = state->http_calls, call, rpc_id = rpc.id] {
            if (calls->cancel(call))
                log::info("MCP HTTP 客户端关闭了流式响应，取消工具调用: id={}", id_for_log(rpc_id));
        };
        net::Response streamed = net::sse_response(std::move(receiver), std::move(options));
        // The connection ends with the stream: said up front, so that no client sends its next request on it.
        streamed.set_header("Connection", "close");
        co_return streamed;
    }

    // A plain call is only counted: nothing cancels it, but its id makes a cancellation for an id that two
    // clients share ambiguous.
    CallRegistry::Handle counted;
    if (rpc.method == "tools/call" && rpc.id) counted = state->http_calls->add(*rpc.id, scope, false);
    const ToolCallContext context = tool_call_context(*state);
    auto handling = handle_mcp_request_with_progress(rpc, context, std::nullopt, tool_call_options(*state));
    const JsonRpcResponse response = co_await std::move(handling);
    if (counted) state->http_calls->finish(counted);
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
    const std::uint64_t max_body_size = state->settings.current()->config->http_max_body_size;
    SessionAdmission admission = state->sessions->admit(
        *session_id, std::chrono::steady_clock::now(),
        request_charge(request.content_length(), max_body_size), session_byte_limits(max_body_size));
    if (admission.outcome == SessionAdmission::Outcome::unknown) {
        log::warn("MCP SSE 请求失败: session 不存在");
        co_return net::Response::empty(400);
    }
    if (admission.outcome == SessionAdmission::Outcome::busy) {
        auto cancelling = cancel_in_busy_session(request, *session_id, admission.calls);
        if (co_await std::move(cancelling)) co_return net::Response::empty(202);
        log::warn("MCP SSE 请求被拒绝: 会话 {} 待推送的响应已满", session_id_for_log(*session_id));
        net::Response busy = net::Response::empty(429);
        busy.add_header("Retry-After", "1");
        co_return busy;
    }

    auto body = co_await net::json_body(request, detail::request_schema());
    if (!body) co_return std::move(body.error());
    // A body without a declared length was charged as the longest allowed: now it is known.
    admission.place.charge().resize(request.body().size() + ANSWER_ALLOWANCE);
    JsonRpcRequest rpc = request_from_decoded(std::move(*body));
    std::string request_uuid = uuid_v4();
    log::info("MCP SSE 请求: method={}, session={}, id={} [{}]", method_for_log(rpc),
              session_id_for_log(*session_id), id_for_log(rpc.id), request_uuid);
    CallRegistry::Handle call;
    if (admission.calls) {
        // At once, before any answer of this session is pushed: the call it names may be about to answer.
        if (auto cancellation = cancellation_of(rpc))
            apply_cancellation(*admission.calls, *cancellation, {}, false, "MCP SSE");
        if (rpc.method == "tools/call" && rpc.id) call = admission.calls->add(*rpc.id);
    }
    // Answered in the background: several requests of one session run at once, and their answers reach
    // the stream in the order they finish.
    asio::co_spawn(
        state->executor,
        process_session_request(state, std::move(rpc), std::move(admission.sender), std::move(request_uuid),
                                std::move(admission.place), std::move(admission.calls), std::move(call)),
        [](const std::exception_ptr& failure) { log::task_failure("MCP 会话请求任务", failure); });
    co_return net::Response::empty(202);
}

asio::awaitable<void> process_session_request(SharedState state, JsonRpcRequest request, SessionSender sender,
                                              std::string request_uuid, BacklogPlace place,
                                              std::shared_ptr<CallRegistry> calls,
                                              CallRegistry::Handle call) {
    const ToolCallContext context = tool_call_context(*state);
    ToolCallOptions options = tool_call_options(*state);
    options.notify = message_sink(sender);
    if (call) options.stop = call->stop_token();
    auto handling = handle_mcp_request_with_progress(request, context, sender, std::move(options));
    const JsonRpcResponse response = co_await std::move(handling);
    if (call && calls && !calls->finish(call)) {
        // Cancelled: the client asked for no answer, and gets none.
        log::info("MCP SSE 调用已取消: method={}, id={} [{}]", method_for_log(request),
                  id_for_log(request.id), request_uuid);
        co_return;
    }
    log::info("MCP SSE 响应: method={}, status={}, id={} [{}]", method_for_log(request), status_of(response),
              response_id_for_log(response), request_uuid);
    net::SseEvent answer = net::SseEvent::named("message", serialize(response));
    // The request's bytes travel on with its answer until the stream has taken it; an answer longer than
    // the request was charged (a search result) takes what it needs more. Never less: the request is still
    // held here while the answer waits for room.
    ByteCharge charge = place.take_charge();
    charge.resize(std::max<std::uint64_t>(charge.bytes(), answer.data.size()));
    answer.held = std::make_shared<const ByteCharge>(std::move(charge));
    auto pushing = sender.send(std::move(answer));
    const bool pushed = co_await std::move(pushing);
    if (!pushed) log::warn("通过 SSE 推送响应失败: channel closed");
    // `place` goes with this frame: the backlog counts the request until its answer is on the stream.
    (void)place;
}

}  // namespace veltrin::http
