/*
 * Turns a GET into a live event stream. A connection slot is taken first, so a refused client
 * leaves nothing in the session store; then a session is stored, its channel is filled with the
 * opening events, and the receiving end becomes the response body. The sending end is shared by
 * the store entry and the heartbeat. The slot's count is one atomic shared through SseConnections,
 * and it drops when the closure attached to the stream is destroyed.
 */
#include "http/mcp_sse.h"

#include <algorithm>
#include <atomic>
#include <nlohmann/json.hpp>
#include <utility>

#include "mcp/tool.h"
#include "net/sse.h"
#include "util/json_text.h"
#include "util/log.h"
#include "util/uuid.h"

namespace veltrin::http {
namespace {

// The count last written to the log, shared by every server in the process.
std::atomic<std::uint64_t> last_logged_connection_count{0};

std::string automatic_answer(nlohmann::json result) {
    // Composed key by key: "id" comes before "jsonrpc" here, unlike the response record.
    nlohmann::json answer = nlohmann::json::object();
    // Nothing was asked, so there is no request id to echo.
    answer["id"] = nullptr;
    answer["jsonrpc"] = "2.0";
    answer["result"] = std::move(result);
    return json_text::compact(answer);
}

}  // namespace

// The slot already held is given back before the other is taken over; otherwise the count would
// stay one too high. Without the self-check, moving a slot onto itself would count down a
// connection that is still open.
SseSlot& SseSlot::operator=(SseSlot&& other) noexcept {
    if (this != &other) {
        if (connections_) connections_->count.fetch_sub(1);
        connections_ = std::move(other.connections_);
    }
    return *this;
}

// A moved-from slot holds a null pointer and gives nothing back, so a connection is counted down
// once however often its slot moves.
SseSlot::~SseSlot() {
    if (connections_) connections_->count.fetch_sub(1);
}

std::optional<SseSlot> acquire_sse_slot(const std::shared_ptr<SseConnections>& connections) {
    // With limit 2 and two streams open, previous is 2: the count goes to 3, then back to 2, and
    // the caller is refused. A limit of 0 refuses everyone.
    const std::uint64_t previous = connections->count.fetch_add(1);
    if (previous >= connections->limit) {
        connections->count.fetch_sub(1);
        log::warn("SSE 连接数已达上限");
        return std::nullopt;
    }
    SseSlot slot(connections);
    const std::uint64_t now = connections->count.load();
    // Releases do not touch the logged value: after "0 -> 1", a close and a new connection give 1
    // again, and nothing is logged.
    const std::uint64_t old = last_logged_connection_count.exchange(now);
    if (old != now) log::info("MCP SSE 连接数变化: {} -> {}", old, now);
    return slot;
}

std::uint64_t effective_channel_capacity(std::uint64_t configured) {
    return std::max<std::uint64_t>(configured, 3);
}

std::uint64_t effective_heartbeat_seconds(std::uint64_t configured) {
    return configured == 0 ? 1 : configured;
}

asio::awaitable<OpenedSession> open_session(asio::any_io_executor executor,
                                            std::shared_ptr<SessionStore> store, SessionSettings settings) {
    std::string session_id = uuid_v4();
    const std::uint64_t capacity = effective_channel_capacity(settings.channel_capacity);
    auto channel = async::make_event_channel<net::SseEvent>(capacity);
    auto activity = std::make_shared<LastActivity>(std::chrono::steady_clock::now());
    // Stored before the stream is handed out, so the client can post as soon as it reads the
    // endpoint event. The entry shares `activity` with the heartbeat's unposted check below.
    store->insert(session_id,
                  SessionEntry{channel.sender, activity, std::move(settings.api_key),
                               std::make_shared<SessionBacklog>(capacity), std::make_shared<CallRegistry>()});

    // The capacity is at least 3 and nothing else can send yet, so these never wait.
    auto endpoint = channel.sender.send(
        net::SseEvent::named("endpoint", settings.public_prefix + "/mcp?session=" + session_id));
    co_await std::move(endpoint);
    auto initialize =
        channel.sender.send(net::SseEvent::named("message", detail::automatic_initialize_answer()));
    // A failed send is only logged; the opening goes on.
    if (co_await std::move(initialize)) {
        log::trace("自动发送 initialize 响应");
    } else {
        log::warn("发送 initialize 响应失败（客户端可能已断开）: channel closed");
    }
    auto tools = channel.sender.send(net::SseEvent::named("message", detail::automatic_tools_list_answer()));
    if (co_await std::move(tools)) {
        log::trace("自动发送 tools/list 响应");
    } else {
        log::warn("发送 tools/list 响应失败（客户端可能已断开）: channel closed");
    }

    const std::uint64_t beat = effective_heartbeat_seconds(settings.heartbeat_seconds);
    // The sender is moved away here, so this must follow the last send above. The id is still
    // needed for the result.
    spawn_heartbeat(executor, store, session_id, std::move(channel.sender), beat * settings.heartbeat_unit,
                    beat, UnpostedCheck{std::move(activity), settings.unposted_limit});
    co_return OpenedSession{std::move(session_id), std::move(channel.receiver)};
}

asio::awaitable<net::Response> mcp_sse_handler(SharedState state, net::Request& request) {
    if (request.method() == net::Method::head) {
        // What a GET would answer, without its body: the stream's header, and nothing opened (no slot, no
        // session, no heartbeat). A full house shows as the GET's 503, with nothing refused to log.
        const auto& connections = *state->sse_connections;
        if (connections.count.load() >= connections.limit) co_return net::Response::empty(503);
        auto nothing = async::make_event_channel<net::SseEvent>(1);
        co_return net::sse_response(std::move(nothing.receiver));
    }
    std::optional<SseSlot> slot = acquire_sse_slot(state->sse_connections);
    if (!slot) co_return net::Response::empty(503);

    SessionSettings settings;
    {
        // One snapshot supplies all three values, so they belong to the same configuration.
        const SharedConfig config = state->settings.current()->config;
        settings.channel_capacity = config->http_mcp_channel_capacity;
        settings.heartbeat_seconds = config->http_sse_heartbeat;
        settings.api_key = config->http_api_key;
    }
    settings.heartbeat_unit = state->options.heartbeat_unit;
    settings.public_prefix = state->options.public_prefix;
    settings.unposted_limit = state->options.unposted_session_limit;
    // Passed as a copy: the heartbeat values are read again for the keep-alive below.
    auto opening = open_session(state->executor, state->sessions, settings);
    OpenedSession opened = co_await std::move(opening);

    // The slot rides with the stream's source and is given back when the connection drops it.
    auto held = std::make_shared<SseSlot>(std::move(*slot));
    // Events pass unchanged; the closure exists to own the slot. SseSlot cannot be copied, so
    // copies of the closure share one through the pointer.
    auto pass_through = [held](net::SseEvent event) { return event; };
    net::SseOptions options;
    options.keep_alive = effective_heartbeat_seconds(settings.heartbeat_seconds) * settings.heartbeat_unit;
    options.keep_alive_text = "ping";
    co_return net::sse_response(std::move(opened.receiver), std::move(pass_through), std::move(options));
}

namespace detail {

std::string automatic_initialize_answer() { return automatic_answer(initialize_result_http()); }

std::string automatic_tools_list_answer() {
    // The pair starting with a string makes nlohmann build an object; the explicit array keeps the
    // single definition inside a list.
    return automatic_answer({{"tools", nlohmann::json::array({tool_definition_http()})}});
}

}  // namespace detail

}  // namespace veltrin::http
