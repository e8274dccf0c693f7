#pragma once

// MCP over server-sent events: GET /sse opens a session (connection limit, store entry, channel, the three
// opening events, heartbeat) and answers with its event stream.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "http/app_state.h"
#include "http/session_store.h"
#include "net/asio.h"
#include "net/request.h"
#include "net/response.h"

namespace veltrin::http {

// One taken connection slot, given back when the last owner lets go (the stream ends).
class SseSlot {
public:
    explicit SseSlot(std::shared_ptr<SseConnections> connections) : connections_(std::move(connections)) {}
    SseSlot(SseSlot&& other) noexcept = default;
    SseSlot& operator=(SseSlot&& other) noexcept;
    SseSlot(const SseSlot&) = delete;
    SseSlot& operator=(const SseSlot&) = delete;
    ~SseSlot();

private:
    std::shared_ptr<SseConnections> connections_;
};

// Takes a slot in one atomic step (with a corrective step back at the limit, so two racing connections
// cannot both pass). At the limit logs WARN "SSE 连接数已达上限" and returns nullopt. On success logs
// "MCP SSE 连接数变化: {old} -> {c}" when the count differs from the one last logged (process-wide).
std::optional<SseSlot> acquire_sse_slot(const std::shared_ptr<SseConnections>& connections);

struct SessionSettings {
    // http_mcp_channel_capacity; below 3 it is raised to 3 so that the opening events fit before the
    // stream is read (0 could not hold any event at all).
    std::uint64_t channel_capacity = 100;
    // http_sse_heartbeat; 0 is taken as 1 so that neither the beat nor the framework's keep-alive spins.
    std::uint64_t heartbeat_seconds = 30;
    // The length of one heartbeat second (shortened by tests).
    std::chrono::milliseconds heartbeat_unit{1000};
    // The API key in force when the session opened.
    std::string api_key;
    // The path, as clients reach this instance, that the endpoint event's "/mcp" follows (see
    // HttpOptions::public_prefix); empty: "/mcp" as it stands.
    std::string public_prefix;
    // How long the session stays open without any post (UNPOSTED_SESSION_LIMIT, shortened by tests).
    std::chrono::milliseconds unposted_limit = UNPOSTED_SESSION_LIMIT;
};

std::uint64_t effective_channel_capacity(std::uint64_t configured);
std::uint64_t effective_heartbeat_seconds(std::uint64_t configured);

struct OpenedSession {
    std::string session_id;
    async::EventReceiver<net::SseEvent> receiver;
};

// Makes a session id (random v4 UUID), creates the channel, stores the entry (its backlog as large as the
// channel), queues "endpoint" and the two automatic answers and starts the heartbeat on `executor`, which
// also closes the session if nothing is posted to it within `settings.unposted_limit`.
asio::awaitable<OpenedSession> open_session(asio::any_io_executor executor,
                                            std::shared_ptr<SessionStore> store, SessionSettings settings);

// GET /sse: 503 with an empty body at the connection limit; otherwise 200 with the session's event stream
// and the framework keep-alive ": ping" after http_sse_heartbeat seconds of silence. The slot is given back
// when the stream ends (client gone, or closed at shutdown). HEAD (served by this GET handler) gets the
// same status and the stream's header without opening anything.
asio::awaitable<net::Response> mcp_sse_handler(SharedState state, net::Request& request);

namespace detail {
// The data lines of the two automatic answers: {"id":null,"jsonrpc":"2.0","result":…}.
std::string automatic_initialize_answer();
std::string automatic_tools_list_answer();
}  // namespace detail

}  // namespace veltrin::http
