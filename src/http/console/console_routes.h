#pragma once

// The console group of the route table: the pages, sign-in and sign-out, and the configuration calls.
// Sign-in is checked inside the handlers (not by a layer), and none of these routes is API-key checked.
// A layer of the group answers only requests whose Host names this machine (console_access.h).

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>

#include "async/awaitable.h"
#include "core/search_error.h"
#include "http/console/machine_addresses.h"
#include "http/console/session_table.h"
#include "http/console/sign_in_limiter.h"
#include "http/request_log.h"
#include "net/router.h"

namespace veltrin::async {
class BlockingWorker;
}  // namespace veltrin::async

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
    ConsoleState();
    ~ConsoleState();
    ConsoleState(const ConsoleState&) = delete;
    ConsoleState& operator=(const ConsoleState&) = delete;

    AnonymousBodyBudget anonymous_bodies{ANONYMOUS_BODY_BUDGET};
    SessionTable sessions;
    // Makes the running server adopt the configuration file (load_reloaded_settings, put in place).
    std::function<asio::awaitable<Result<void>>()> reload;
    SignInLimiter sign_ins;
    MachineAddresses machine;
    // Reads and writes of the configuration file happen here, never on the loops serving connections.
    std::unique_ptr<async::BlockingWorker> files;
    // Told the password each time it is read, so that the request log hides its current value.
    std::shared_ptr<LogSecrets> log_secrets;
};

// GET "/", "/login", "/static/:file", "/api/config", "/api/defaults"; POST "/api/auth/login",
// "/api/auth/logout", "/api/config", "/api/test", "/api/restart". Reads AI_CONSOLE_HOSTS and logs the
// console's start-up warnings (console_access.h, warn_about_console_password).
net::Router console_routes(const std::shared_ptr<ConsoleState>& console);

}  // namespace veltrin::http
