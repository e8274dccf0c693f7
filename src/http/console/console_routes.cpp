/*
 * Connects the console's rules to HTTP: console_routes registers the handlers, and the host layer
 * runs before them. Handlers on protected calls work out the session state, turn it into a refusal
 * or nothing, and convert the resulting ConsoleReply or PageReply with to_response. Reads and
 * writes of the configuration file made while answering go through the `files` worker, and the
 * coroutine resumes with the result. All handlers that need state share one ConsoleState, which
 * holds the sessions, the sign-in limiter, the body budget and the reload function. `reload` must
 * be set before a restart request arrives, because calling an empty std::function throws.
 */
#include "http/console/console_routes.h"

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "async/blocking_worker.h"
#include "http/console/config_api.h"
#include "http/console/console_access.h"
#include "http/console/console_assets.h"
#include "http/console/sign_in.h"
#include "net/asio.h"
#include "net/json_body.h"
#include "util/log.h"

namespace veltrin::http {
namespace {

using Console = std::shared_ptr<ConsoleState>;

net::Response to_response(ConsoleReply reply) {
    net::Response response = net::Response::json(reply.status, std::move(reply.body));
    if (reply.set_cookie) response.add_header("Set-Cookie", *reply.set_cookie);
    return response;
}

net::Response to_response(const PageReply& page) {
    // The location decides first: a redirect drops the content type and body, which index_page
    // leaves empty anyway.
    if (page.location) return net::Response::redirect(*page.location, page.status);
    // The reply only views its body, so the bytes are copied into a string that the response can
    // own.
    return net::Response::with_type(page.status, page.content_type, std::string(page.body));
}

// Reads the password on the worker thread and registers it with the log secrets before handing it
// to the caller, so the log already knows the value when the caller starts using it. `log_secrets`
// may be null, and then nothing is registered.
asio::awaitable<std::string> admin_password(ConsoleState& console) {
    auto reading = console.files->run(current_admin_password);
    std::string password = co_await std::move(reading);
    if (console.log_secrets) console.log_secrets->set_admin_password(password);
    co_return password;
}

// Only a cookie the table knows needs the password: a made-up one costs no read of the file.
asio::awaitable<SessionState> session_of(ConsoleState& console, const net::Request& request) {
    const auto token = request.cookie(SESSION_COOKIE);
    if (!token) co_return SessionState::NoCookie;
    if (!console.sessions.knows(*token)) co_return SessionState::Invalid;
    auto reading = admin_password(console);
    const std::string password = co_await std::move(reading);
    // The session may have been removed while the file was being read, and knows() does not look
    // at expiry, so check() examines the token again. The lambda hands over the password already
    // read, which keeps disk access out of this step.
    co_return console.sessions.check(token, [&password] { return password; });
}

// The guard's refusal, or nullopt when the request is signed in.
asio::awaitable<std::optional<ConsoleReply>> guard(ConsoleState& console, const net::Request& request) {
    auto checking = session_of(console, request);
    const SessionState state = co_await std::move(checking);
    co_return api_guard(state);
}

// The body of a console call as `schema`. A caller who is not `known` (signed in) gets at most
// ANONYMOUS_BODY_LIMIT bytes read, within the budget all such callers share: a longer body is answered
// with `too_long` without being read, and a spent budget with 503.
asio::awaitable<net::JsonBody> console_body(ConsoleState& console, net::Request& request,
                                            const strict_json::Schema& schema, bool known,
                                            net::Response too_long) {
    // Signed-in callers are not charged to the shared budget and do not get the anonymous limit.
    if (known) co_return co_await net::json_body(request, schema);
    const std::optional<std::uint64_t> declared = request.content_length();
    // A declared length of 65,537 is refused here, before any budget is taken; 65,536 is still
    // accepted.
    if (declared && *declared > ANONYMOUS_BODY_LIMIT) co_return tl::unexpected(std::move(too_long));
    // A declared length reserves just that much, so a 200-byte body takes 200. Without one, the
    // full 64 KiB is reserved because the real size is not yet known.
    const std::size_t share = declared ? static_cast<std::size_t>(*declared) : ANONYMOUS_BODY_LIMIT;
    // Sixteen bodies of undeclared length use up the budget (16 × 65,536 = 1,048,576). A further
    // one gets 503 until a share is given back.
    if (!console.anonymous_bodies.try_take(share)) {
        log::warn("控制台请求过多，暂时拒绝未登录请求的请求体");
        co_return tl::unexpected(to_response(error_reply(503, "服务器繁忙，请稍后重试")));
    }
    // The limit is passed on as well, because a body without a declared length can only be
    // measured while it is being read.
    auto reading = net::json_body(request, schema, ANONYMOUS_BODY_LIMIT);
    net::JsonBody body = co_await std::move(reading);
    // Returns the same amount that was taken, whatever the body's real size, so the budget comes
    // back to its starting value.
    console.anonymous_bodies.give_back(share);
    // A failure while reading the body gets the caller's `too_long` answer. Other failures, such
    // as JSON that does not fit the schema, keep the answer json_body made.
    if (!body && request.body_error()) co_return tl::unexpected(std::move(too_long));
    co_return body;
}

asio::awaitable<net::Response> index_handler(Console console, net::Request& request) {
    auto checking = session_of(*console, request);
    const SessionState state = co_await std::move(checking);
    co_return to_response(index_page(state));
}

// The tries are counted before the file is read, so a flood of attempts neither reads the file nor waits.
asio::awaitable<net::Response> login_handler(Console console, net::Request& request) {
    // Sign-in always counts as not signed in, even when the browser sends a valid cookie, so the
    // 64 KiB limit and the shared budget apply.
    auto reading =
        console_body(*console, request, LoginRequest::schema(), false,
                     net::Response::text(413, "Failed to buffer the request body: length limit exceeded"));
    auto body = co_await std::move(reading);
    if (!body) co_return std::move(body.error());
    const std::string peer = request.peer().address;
    // Admission comes after the body has been decoded, so a malformed body returns above without
    // using up one of the client's tries.
    const SignInLimiter::Admission admission = console->sign_ins.admit(peer);
    if (!admission.allowed) {
        net::Response refused = to_response(too_many_sign_ins_reply());
        refused.add_header("Retry-After", std::to_string(admission.retry_after.count()));
        co_return refused;
    }
    auto password_reading = admin_password(*console);
    std::string password = co_await std::move(password_reading);
    // Decided before the key is compared: while the default password is in force, a client that is
    // not allowed gets the same answer for a right key as for a wrong one.
    if (!sign_in_allowed_from(peer, is_default_password(password))) {
        co_return to_response(local_only_sign_in_reply());
    }
    // Uses the password read above for both the comparison and the new session, so the two cannot
    // disagree if the file changes meanwhile.
    ConsoleReply reply = login(console->sessions, LoginRequest::from_json(*body), std::move(password));
    if (reply.status == 200) {
        // Reported only for a 200; a wrong key leaves the attempt counted and goes to the pause
        // instead.
        console->sign_ins.succeeded(peer);
    } else {
        const auto executor = co_await asio::this_coro::executor;
        // The timer suspends this coroutine alone for 1,000 ms, leaving its thread free for other
        // requests. as_tuple delivers a cancellation as a value instead of an exception, so
        // control still reaches the reply.
        asio::steady_timer pause(executor, FAILED_SIGN_IN_DELAY);
        // A cancelled pause (the server stopping) still ends in the refusal.
        co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    co_return to_response(std::move(reply));
}

asio::awaitable<net::Response> logout_handler(Console console, net::Request& request) {
    // No guard here: signing out without a session, or with an expired one, gives the same success
    // answer.
    co_return to_response(logout(console->sessions, request.cookie(SESSION_COOKIE)));
}

asio::awaitable<net::Response> get_config_handler(Console console, net::Request& request) {
    auto guarding = guard(*console, request);
    if (auto refused = co_await std::move(guarding)) co_return to_response(std::move(*refused));
    auto reading = console->files->run(stored_config);
    ConsoleReply stored = co_await std::move(reading);
    co_return to_response(std::move(stored));
}

// The body is read before the guard: a body that is not a record is refused even without a session (a
// short one: a longer body from someone not signed in gets the guard's answer unread).
asio::awaitable<net::Response> save_config_handler(Console console, net::Request& request) {
    auto guarding = guard(*console, request);
    std::optional<ConsoleReply> refused = co_await std::move(guarding);
    // `too_long` is used only when the caller is not known, which is exactly when `refused` holds
    // a value. The empty ConsoleReply merely fills the argument for signed-in callers and is never
    // sent.
    auto reading = console_body(*console, request, SaveConfigRequest::schema(), !refused,
                                to_response(refused.value_or(ConsoleReply{})));
    auto body = co_await std::move(reading);
    if (!body) co_return std::move(body.error());
    // This check must stay ahead of the save: a short, well-formed body from someone not signed in
    // gets this far and must not be written.
    if (refused) co_return to_response(std::move(*refused));
    // The record is captured by value, so the job carries its own copy to the worker thread.
    auto save = [record = SaveConfigRequest::from_json(*body)] { return save_config(record); };
    auto saving = console->files->run(std::move(save));
    ConsoleReply saved = co_await std::move(saving);
    co_return to_response(std::move(saved));
}

// Keeps the order used for saving: without a session, a short malformed body gets the body error
// and a well-formed one gets the 401. The check itself runs directly in the handler, not on the
// worker.
asio::awaitable<net::Response> test_connection_handler(Console console, net::Request& request) {
    auto guarding = guard(*console, request);
    std::optional<ConsoleReply> refused = co_await std::move(guarding);
    auto reading = console_body(*console, request, TestConnectionRequest::schema(), !refused,
                                to_response(refused.value_or(ConsoleReply{})));
    auto body = co_await std::move(reading);
    if (!body) co_return std::move(body.error());
    if (refused) co_return to_response(std::move(*refused));
    co_return to_response(check_connection_settings(TestConnectionRequest::from_json(*body)));
}

asio::awaitable<net::Response> restart_handler(Console console, net::Request& request) {
    auto guarding = guard(*console, request);
    if (auto refused = co_await std::move(guarding)) co_return to_response(std::move(*refused));
    log::info("收到重启请求，开始重新加载配置");
    Result<void> reloaded = co_await console->reload();
    // The same error text goes to the log and to the signed-in caller, as a 500.
    if (!reloaded) {
        const std::string error = "配置重新加载失败: " + reloaded.error().display();
        log::error("{}", error);
        co_return to_response(error_reply(500, error));
    }
    co_return to_response(message_reply("配置已成功重新加载"));
}

// Adapts a handler coroutine to the router: the state is copied into each call's frame.
template <typename Fn>
net::Handler with_console(const Console& console, Fn handler) {
    // The shared pointer copy keeps the state alive while a call is suspended. `request` is only a
    // reference, so the caller must keep it valid until the handler finishes.
    return [console, handler](net::Request& request) { return handler(console, request); };
}

// The Host rule in front of every console route (their 405 answers included).
net::Layer host_guard(const Console& console) {
    // The allowed hosts are worked out once, when the layer is built; a later change to the
    // environment has no effect on it.
    return [hosts = console_hosts_from_environment(), console](
               net::Request& request, const net::Handler& next) -> asio::awaitable<net::Response> {
        const auto is_machine_address = [&console](std::string_view ip) {
            return console->machine.holds(ip);
        };
        // A refused Host returns without calling `next`, so no handler runs and no session is
        // looked up.
        if (judge_console_host(request.header("host"), hosts, is_machine_address) == HostVerdict::Refused) {
            co_return to_response(foreign_host_reply());
        }
        auto pending = next(request);
        net::Response response = co_await std::move(pending);
        co_return response;
    };
}

}  // namespace

ConsoleState::ConsoleState() : files(std::make_unique<async::BlockingWorker>()) {}

// Defined here because the header only forward-declares BlockingWorker, and destroying the
// unique_ptr needs the complete type.
ConsoleState::~ConsoleState() = default;

net::Router console_routes(const std::shared_ptr<ConsoleState>& console) {
    // Reads the configuration file directly on the calling thread, so this function belongs to
    // start-up and not to a serving loop.
    warn_about_console_password();
    net::Router router;
    router.get("/", with_console(console, index_handler));
    router.get("/login",
               [](net::Request&) -> asio::awaitable<net::Response> { co_return to_response(login_page()); });
    router.get("/static/:file", [](net::Request& request) -> asio::awaitable<net::Response> {
        co_return to_response(static_file(request.param("file")));
    });
    router.post("/api/auth/login", with_console(console, login_handler));
    router.post("/api/auth/logout", with_console(console, logout_handler));
    router.get("/api/config", with_console(console, get_config_handler));
    router.post("/api/config", with_console(console, save_config_handler));
    router.get("/api/defaults", [](net::Request&) -> asio::awaitable<net::Response> {
        co_return to_response(default_prompts());
    });
    router.post("/api/test", with_console(console, test_connection_handler));
    router.post("/api/restart", with_console(console, restart_handler));
    router.layer(host_guard(console));
    return router;
}

}  // namespace veltrin::http
