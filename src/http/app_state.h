#pragma once

// The state every HTTP handler shares, built once per server run.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "core/config.h"
#include "engine/search_engine.h"
#include "http/session_store.h"
#include "net/asio.h"
#include "net/rwlock.h"
#include "net/watch.h"

namespace veltrin::http {

// Open SSE connections and the most that may be open, fixed at start.
struct SseConnections {
    explicit SseConnections(std::uint64_t max) : limit(max) {}
    std::atomic<std::uint64_t> count{0};
    const std::uint64_t limit;
};

// Tuning that tests shorten; production uses the defaults.
struct HttpOptions {
    // The length of one second of http_sse_heartbeat.
    std::chrono::milliseconds heartbeat_unit{1000};
    // The length of one second of the MCP session timeout, its sweep period and the tool-call progress
    // ticker.
    std::chrono::milliseconds mcp_second{1000};
    // Where the server listens; all interfaces in production.
    std::string address = "0.0.0.0";
    // The caller's executor is an io_context's that one thread runs (the runtime's loops are): connections
    // then need no strand each.
    bool one_thread = false;
};

struct AppState {
    AppState(SharedConfig config_copy, std::uint64_t max_sse_connections,
             std::shared_ptr<const SearchEngine> engine, asio::any_io_executor ex,
             net::WatchSender<bool> shutdown, HttpOptions tuning);
    // Tells the session clean-up task to stop (when it still listens) and logs "AppState 正在清理资源...".
    ~AppState();
    AppState(const AppState&) = delete;
    AppState& operator=(const AppState&) = delete;

    // Readers: the API-key check (only while comparing), the REST search (for the whole search), the REST
    // stream (until its answer), the MCP transports. Whoever takes both takes config first. The console's
    // reload is the only writer.
    net::RwLock<SharedConfig> config;
    net::RwLock<std::shared_ptr<const SearchEngine>> client;
    std::shared_ptr<SseConnections> sse_connections;
    std::shared_ptr<SessionStore> sessions;
    net::WatchSender<bool> shutdown_tx;
    std::chrono::steady_clock::time_point start_time;
    // Where handlers start their background tasks (the runtime, not a connection's strand).
    asio::any_io_executor executor;
    HttpOptions options;
};

using SharedState = std::shared_ptr<AppState>;

}  // namespace veltrin::http
