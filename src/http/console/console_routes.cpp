#include "http/console/console_routes.h"

#include <string>
#include <utility>

#include "http/console/config_api.h"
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
    if (page.location) return net::Response::redirect(*page.location, page.status);
    return net::Response::with_type(page.status, page.content_type, std::string(page.body));
}

SessionState session_of(ConsoleState& console, const net::Request& request) {
    return console_session_state(console.sessions, request.cookie(SESSION_COOKIE));
}

// The body of a console call as `schema`. A caller who is not `known` (signed in) gets at most
// ANONYMOUS_BODY_LIMIT bytes read, within the budget all such callers share: a longer body is answered
// with `too_long` without being read, and a spent budget with 503.
asio::awaitable<net::JsonBody> console_body(ConsoleState& console, net::Request& request,
                                            const strict_json::Schema& schema, bool known,
                                            net::Response too_long) {
    if (known) co_return co_await net::json_body(request, schema);
    const std::optional<std::uint64_t> declared = request.content_length();
    if (declared && *declared > ANONYMOUS_BODY_LIMIT) co_return tl::unexpected(std::move(too_long));
    const std::size_t share = declared ? static_cast<std::size_t>(*declared) : ANONYMOUS_BODY_LIMIT;
    if (!console.anonymous_bodies.try_take(share)) {
        log::warn("控制台请求过多，暂时拒绝未登录请求的请求体");
        co_return tl::unexpected(to_response(error_reply(503, "服务器繁忙，请稍后重试")));
    }
    auto reading = net::json_body(request, schema, ANONYMOUS_BODY_LIMIT);
    net::JsonBody body = co_await std::move(reading);
    console.anonymous_bodies.give_back(share);
    if (!body && request.body_error()) co_return tl::unexpected(std::move(too_long));
    co_return body;
}

asio::awaitable<net::Response> index_handler(Console console, net::Request& request) {
    co_return to_response(index_page(session_of(*console, request)));
}

asio::awaitable<net::Response> login_handler(Console console, net::Request& request) {
    auto reading =
        console_body(*console, request, LoginRequest::schema(), false,
                     net::Response::text(413, "Failed to buffer the request body: length limit exceeded"));
    auto body = co_await std::move(reading);
    if (!body) co_return std::move(body.error());
    ConsoleReply reply = login(console->sessions, LoginRequest::from_json(*body));
    if (reply.status != 200) {
        const auto executor = co_await asio::this_coro::executor;
        asio::steady_timer pause(executor, FAILED_SIGN_IN_DELAY);
        // A cancelled pause (the server stopping) still ends in the refusal.
        co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    co_return to_response(std::move(reply));
}

asio::awaitable<net::Response> logout_handler(Console console, net::Request& request) {
    co_return to_response(logout(console->sessions, request.cookie(SESSION_COOKIE)));
}

asio::awaitable<net::Response> get_config_handler(Console console, net::Request& request) {
    if (auto refused = api_guard(session_of(*console, request))) co_return to_response(std::move(*refused));
    co_return to_response(stored_config());
}

// The body is read before the guard: a body that is not a record is refused even without a session (a
// short one: a longer body from someone not signed in gets the guard's answer unread).
asio::awaitable<net::Response> save_config_handler(Console console, net::Request& request) {
    std::optional<ConsoleReply> refused = api_guard(session_of(*console, request));
    auto reading = console_body(*console, request, SaveConfigRequest::schema(), !refused,
                                to_response(refused.value_or(ConsoleReply{})));
    auto body = co_await std::move(reading);
    if (!body) co_return std::move(body.error());
    if (refused) co_return to_response(std::move(*refused));
    co_return to_response(save_config(SaveConfigRequest::from_json(*body)));
}

asio::awaitable<net::Response> test_connection_handler(Console console, net::Request& request) {
    std::optional<ConsoleReply> refused = api_guard(session_of(*console, request));
    auto reading = console_body(*console, request, TestConnectionRequest::schema(), !refused,
                                to_response(refused.value_or(ConsoleReply{})));
    auto body = co_await std::move(reading);
    if (!body) co_return std::move(body.error());
    if (refused) co_return to_response(std::move(*refused));
    co_return to_response(check_connection_settings(TestConnectionRequest::from_json(*body)));
}

asio::awaitable<net::Response> restart_handler(Console console, net::Request& request) {
    if (auto refused = api_guard(session_of(*console, request))) co_return to_response(std::move(*refused));
    log::info("收到重启请求，开始重新加载配置");
    Result<void> reloaded = co_await console->reload();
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
    return [console, handler](net::Request& request) { return handler(console, request); };
}

}  // namespace

net::Router console_routes(const std::shared_ptr<ConsoleState>& console) {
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
    return router;
}

}  // namespace veltrin::http
