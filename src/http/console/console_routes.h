#pragma once

// The console group of the route table: the pages, sign-in and sign-out, and the configuration calls.
// Sign-in is checked inside the handlers (not by a layer), and none of these routes is API-key checked.

#include <functional>
#include <memory>

#include "core/search_error.h"
#include "http/console/session_table.h"
#include "net/awaitable.h"
#include "net/router.h"

namespace veltrin::http {

// What the console shares between its requests for the life of the server.
struct ConsoleState {
    SessionTable sessions;
    // Makes the running server adopt the configuration file (load_reloaded_settings, put in place).
    std::function<asio::awaitable<Result<void>>()> reload;
};

// GET "/", "/login", "/static/:file", "/api/config", "/api/defaults"; POST "/api/auth/login",
// "/api/auth/logout", "/api/config", "/api/test", "/api/restart".
net::Router console_routes(const std::shared_ptr<ConsoleState>& console);

}  // namespace veltrin::http
