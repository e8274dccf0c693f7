#pragma once

// The console group of the route table: the pages, sign-in and sign-out, and the configuration calls.
// Sign-in is checked inside the handlers (not by a layer), and none of these routes is API-key checked.

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>

#include "async/awaitable.h"
#include "core/search_error.h"
#include "http/console/session_table.h"
#include "net/router.h"

namespace veltrin::http {

// Bytes of request bodies that callers nobody has signed in yet may make the server hold at once, all
// such callers together.
class AnonymousBodyBudget {
public:
    explicit AnonymousBodyBudget(std::size_t bytes) : left_(bytes) {}
    // Takes `bytes`; false when fewer are left.
    bool try_take(std::size_t bytes) {
        std::size_t left = left_.load();
        do {
            if (left < bytes) return false;
        } while (!left_.compare_exchange_weak(left, left - bytes));
        return true;
    }
    void give_back(std::size_t bytes) { left_.fetch_add(bytes); }

private:
    std::atomic<std::size_t> left_;
};

// The longest body read for a caller who is not signed in (sign-in, and the configuration calls' bodies,
// which are checked before the session), and what all of them may hold together: whatever the number of
// connections, clients without the password cannot make the server hold more.
inline constexpr std::size_t ANONYMOUS_BODY_LIMIT = 64 * 1024;
inline constexpr std::size_t ANONYMOUS_BODY_BUDGET = 1024 * 1024;

// What the console shares between its requests for the life of the server.
struct ConsoleState {
    AnonymousBodyBudget anonymous_bodies{ANONYMOUS_BODY_BUDGET};
    SessionTable sessions;
    // Makes the running server adopt the configuration file (load_reloaded_settings, put in place).
    std::function<asio::awaitable<Result<void>>()> reload;
};

// GET "/", "/login", "/static/:file", "/api/config", "/api/defaults"; POST "/api/auth/login",
// "/api/auth/logout", "/api/config", "/api/test", "/api/restart".
net::Router console_routes(const std::shared_ptr<ConsoleState>& console);

}  // namespace veltrin::http
