/*
 * Assembles the state the HTTP handlers share, giving each run a fresh connection counter and
 * session store, and raises the stop signal on destruction.
 */
#include "http/app_state.h"

#include <utility>

#include "util/log.h"

namespace veltrin::http {

AppState::AppState(SharedConfig config_copy, std::uint64_t max_sse_connections,
                   std::shared_ptr<const SearchEngine> engine, asio::any_io_executor ex,
                   async::WatchSender<bool> shutdown, HttpOptions tuning)
    : settings(Settings{std::move(config_copy), std::move(engine)}),
      sse_connections(std::make_shared<SseConnections>(max_sse_connections)),
      sessions(std::make_shared<SessionStore>()),
      shutdown_tx(std::move(shutdown)),
      start_time(std::chrono::steady_clock::now()),
      executor(std::move(ex)),
      options(std::move(tuning)) {}

AppState::~AppState() {
    // Members outlive the destructor body, so the sender still works here.
    if (shutdown_tx.has_receivers()) shutdown_tx.send(true);
    log::info("AppState 正在清理资源...");
}

}  // namespace veltrin::http
