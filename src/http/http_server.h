#pragma once

// The HTTP service: the shared state, the route table with its layers, and the server run from start-up
// to graceful stop.

#include <boost/system/error_code.hpp>
#include <cstdint>
#include <memory>
#include <tl/expected.hpp>

#include "core/config.h"
#include "engine/search_engine.h"
#include "http/app_state.h"
#include "net/router.h"

namespace veltrin::http {

struct AppRouter {
    net::Router router;
    // The state the routes share. The routes hold it weakly: it lives as long as this handle (and its
    // copies); requests that arrive after it is gone get 503.
    SharedState state;
};

// Builds AppState from copies of `config` and `client`, the three route groups (console, health, API with
// the API-key check) merged in that order, then the logging, CORS (logging its decision) and body-limit
// layers. Cannot fail. `executor` runs the handlers' background tasks.
AppRouter create_router(const SharedConfig& config, std::shared_ptr<const SearchEngine> client,
                        asio::any_io_executor executor, HttpOptions options = {});

// Serves on {options.address}:{port} until SIGINT, SIGTERM or SIGHUP (unless SIGHUP was ignored when the
// process started, as under nohup), then shuts down gracefully (open streams are
// closed) and returns. Logs the three start-up lines before binding and "服务器已停止" after a clean stop.
// Returns the bind error (address in use, ...) without serving. Await it on the runtime.
asio::awaitable<tl::expected<void, boost::system::error_code>> start_http_server(
    SharedConfig config, std::shared_ptr<const SearchEngine> client, std::uint16_t port,
    HttpOptions options = {});

}  // namespace veltrin::http
