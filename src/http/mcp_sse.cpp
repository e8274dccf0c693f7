#include "http/mcp_sse.h"

#include <nlohmann/json.hpp>
#include <utility>

#include "mcp/tool.h"
#include "util/json_text.h"
#include "util/log.h"
#include "util/uuid.h"

namespace veltrin {
namespace {

// The count last written to the log, shared by every server in the process.
std::atomic<std::uint64_t> last_logged_connection_count{0};

std::string automatic_answer(nlohmann::json result) {
    // Composed key by key: "id" comes before "jsonrpc" here, unlike the response record.
    nlohmann::json answer = nlohmann::json::object();
    answer["id"] = nullptr;
    answer["jsonrpc"] = "2.0";
    answer["result"] = std::move(result);
    return json_text::compact(answer);
}

}  // namespace

SseSlot& SseSlot::operator=(SseSlot&& other) noexcept {
    if (this != &other) {
        if (connections_) connections_->open.fetch_sub(1);
        connections_ = std::move(other.connections_);
    }
    return *this;
}

SseSlot::~SseSlot() {
    if (connections_) connections_->open.fetch_sub(1);
}

std::optional<SseSlot> acquire_sse_slot(const std::shared_ptr<SseConnections>& connections) {
    const std::uint64_t previous = connections->open.fetch_add(1);
    if (previous >= connections->limit) {
        connections->open.fetch_sub(1);
        log::warn("SSE 连接数已达上限");
        return std::nullopt;
    }
    SseSlot slot(connections);
    const std::uint64_t now = connections->open.load();
    const std::uint64_t old = last_logged_connection_count.exchange(now);
    if (old != now) log::info("MCP SSE 连接数变化: {} -> {}", old, now);
    return slot;
}

std::uint64_t effective_heartbeat_seconds(std::uint64_t configured) {
    return configured == 0 ? 1 : configured;
}

OpenedSession open_session(const net::any_io_executor& executor, const std::shared_ptr<SessionStore>& store,
                           const SessionSettings& settings) {
    std::string session_id = uuid_v4();
    SessionChannel channel = make_session_channel(settings.channel_capacity);
    store->insert(session_id, SessionEntry{channel.sender,
                                           std::make_shared<LastActivity>(std::chrono::steady_clock::now())});

    channel.sender.push_now(SseEvent::named("endpoint", "/mcp?session=" + session_id));
    if (channel.sender.push_now(SseEvent::named("message", detail::automatic_initialize_answer()))) {
        log::trace("自动发送 initialize 响应");
    } else {
        log::warn("发送 initialize 响应失败（客户端可能已断开）: channel closed");
    }
    if (channel.sender.push_now(SseEvent::named("message", detail::automatic_tools_list_answer()))) {
        log::trace("自动发送 tools/list 响应");
    } else {
        log::warn("发送 tools/list 响应失败（客户端可能已断开）: channel closed");
    }

    const std::uint64_t beat = effective_heartbeat_seconds(settings.heartbeat_seconds);
    const auto period = settings.heartbeat_period.value_or(std::chrono::seconds(beat));
    spawn_heartbeat(executor, store, session_id, std::move(channel.sender), period, beat);
    return OpenedSession{std::move(session_id), std::move(channel.receiver)};
}

namespace detail {

std::string automatic_initialize_answer() { return automatic_answer(initialize_result_http()); }

std::string automatic_tools_list_answer() {
    return automatic_answer({{"tools", nlohmann::json::array({tool_definition_http()})}});
}

}  // namespace detail

}  // namespace veltrin
