#pragma once

// The state every HTTP handler shares, built once per server run.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "async/watch.h"
#include "core/config.h"
#include "engine/search_client.h"
#include "engine/search_engine.h"
#include "http/request_log.h"
#include "http/session_store.h"
#include "mcp/call_registry.h"
#include "net/asio.h"

namespace veltrin::http {

// Open SSE connections and the most that may be open, fixed at start.
struct SseConnections {
    explicit SseConnections(std::uint64_t max) : limit(max) {}
    std::atomic<std::uint64_t> count{0};
    const std::uint64_t limit;
};

// Settings of the service beyond the configuration. Tests shorten the times; production uses the defaults.
struct HttpOptions {
    // The length of one second of http_sse_heartbeat.
    std::chrono::milliseconds heartbeat_unit{1000};
    // The length of one second of the MCP session timeout, its sweep period and the tool-call progress
    // ticker.
    std::chrono::milliseconds mcp_second{1000};
    // How long an SSE session may stay open without a single post (shortened by tests).
    std::chrono::milliseconds unposted_session_limit = UNPOSTED_SESSION_LIMIT;
    // Where the server listens; all interfaces in production.
    std::string address = "0.0.0.0";
    // The path under which a proxy in front of several instances reaches this one ("/i1" when the proxy
    // passes "/i1/…" here as "/…"): the endpoint event of an SSE session names "{prefix}/mcp?session=…", so
    // that the session's posts come back to the instance that holds it. Empty (the default): "/mcp?…".
    std::string public_prefix;
    // The proxies whose X-Forwarded-For is believed, as canonical IP addresses. Empty (the default): the
    // header is ignored and the client is the connection's peer, whatever a request claims.
    std::vector<std::string> trusted_proxies;
    // How often instances that share the configuration file look for a save made by another one
    // (http/config_watch.h); zero (the default): never.
    std::chrono::milliseconds config_watch{0};
    // How a search client is built when the console reloads the configuration: on the runtime's loops,
    // as the first one was.
    ClientOptions client;
};

// The configuration and the engine built from it, as one request sees them from start to end.
struct Settings {
    SharedConfig config;
    std::shared_ptr<const SearchEngine> client;
};

// The settings in force. A request takes them once, when it starts, and keeps that copy to its end; the
// console's reload puts a new pair in place at once. No request ever holds a lock across a wait, so a
// reload never waits for running searches and new requests never wait for a reload.
class LiveSettings {
public:
    explicit LiveSettings(Settings initial)
        : current_(std::make_shared<const Settings>(std::move(initial))) {}
    std::shared_ptr<const Settings> current() const {
        std::lock_guard lock(mutex_);
        return current_;
    }
    void replace(Settings next) {
        auto fresh = std::make_shared<const Settings>(std::move(next));
        std::lock_guard lock(mutex_);
        current_.swap(fresh);
    }

private:
    mutable std::mutex mutex_;
    std::shared_ptr<const Settings> current_;
};

struct AppState {
    AppState(SharedConfig config_copy, std::uint64_t max_sse_connections,
             std::shared_ptr<const SearchEngine> engine, asio::any_io_executor ex,
             async::WatchSender<bool> shutdown, HttpOptions tuning);
    // Tells the session clean-up task to stop (when it still listens) and logs "AppState 正在清理资源...".
    ~AppState();
    AppState(const AppState&) = delete;
    AppState& operator=(const AppState&) = delete;

    // Replaced by the console's reload only.
    LiveSettings settings;
    std::shared_ptr<SseConnections> sse_connections;
    std::shared_ptr<SessionStore> sessions;
    async::WatchSender<bool> shutdown_tx;
    std::chrono::steady_clock::time_point start_time;
    // Where handlers start their background tasks (the runtime, not a connection's strand).
    asio::any_io_executor executor;
    // The tool calls of POST /http that are running, which a notifications/cancelled from the same client
    // may stop when they stream their answer.
    std::shared_ptr<CallRegistry> http_calls = std::make_shared<CallRegistry>();
    // What the request log hides, kept in step with the settings and the console password.
    std::shared_ptr<LogSecrets> log_secrets = std::make_shared<LogSecrets>();
    HttpOptions options;
};

using SharedState = std::shared_ptr<AppState>;

}  // namespace veltrin::http
