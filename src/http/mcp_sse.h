#pragma once

// The transport-independent half of GET /sse: the connection limit and the opening of a session (store
// entry, channel, the three opening events, the heartbeat). The HTTP handler wraps these around the
// event-stream answer.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "http/session_channel.h"
#include "http/session_store.h"
#include "net/asio.h"

namespace veltrin {

// Open SSE connections against their limit (taken from the configuration when the router is built).
struct SseConnections {
    explicit SseConnections(std::uint64_t max) : limit(max) {}
    std::atomic<std::uint64_t> open{0};
    const std::uint64_t limit;
};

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
    std::uint64_t channel_capacity = 100;
    // http_sse_heartbeat; 0 is taken as 1 so that neither the beat nor the framework's keep-alive spins.
    std::uint64_t heartbeat_seconds = 30;
    // The real heartbeat period; defaults to heartbeat_seconds (tests shorten it).
    std::optional<std::chrono::steady_clock::duration> heartbeat_period;
};

// http_sse_heartbeat as a period that cannot spin.
std::uint64_t effective_heartbeat_seconds(std::uint64_t configured);

struct OpenedSession {
    std::string session_id;
    SessionReceiver receiver;
};

// Makes a session id, creates the channel, stores the entry, queues "endpoint" and the two automatic
// answers (they go in even when the capacity is below 3: nothing reads the stream yet) and starts the
// heartbeat on `executor`.
OpenedSession open_session(const net::any_io_executor& executor, const std::shared_ptr<SessionStore>& store,
                           const SessionSettings& settings);

namespace detail {
// The data lines of the two automatic answers: {"id":null,"jsonrpc":"2.0","result":…}.
std::string automatic_initialize_answer();
std::string automatic_tools_list_answer();
}  // namespace detail

}  // namespace veltrin
