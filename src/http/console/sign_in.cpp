/*
 * Holds the sign-in rules: where the current password comes from, how a key is compared, and which
 * reply and cookie result. A successful login creates a session bound to the password it was
 * checked against; later checks compare that binding with the current password, so changing the
 * password invalidates earlier sessions. Key comparisons go through constant_time_equal, so their
 * timing does not show how much of a guess was right.
 */
#include "http/console/sign_in.h"

#include <fmt/format.h>

#include "core/config_file.h"
#include "core/default_access_key.h"
#include "http/api_key.h"
#include "http/console/console_access.h"
#include "util/log.h"

namespace veltrin::http {

const strict_json::Schema& LoginRequest::schema() {
    static const auto schema = strict_json::Schema::structure(
        "LoginRequest", {{"key", strict_json::Schema::string(), strict_json::Presence::Required}});
    return *schema;
}

LoginRequest LoginRequest::from_json(const nlohmann::ordered_json& decoded) {
    // at() throws if "key" is absent; the schema marks it as required, so decoding has to come
    // first.
    return LoginRequest{decoded.at("key").get<std::string>()};
}

std::string current_admin_password() {
    auto file = load_config_file();
    // An empty password would let anyone in with an empty key; a missing one means the default too.
    if (!file || file->admin_password.empty()) return std::string(default_access_key());
    return std::move(file->admin_password);
}

bool is_default_password(std::string_view password) {
    return constant_time_equal(password, default_access_key());
}

void warn_about_console_password() {
    auto file = load_config_file();
    if (file && file->admin_password.empty()) log::warn("配置文件中的 admin_password 为空，改用默认访问密钥");
    // An empty password in the file falls back to the default key, so that case logs both
    // warnings.
    if (is_default_password(current_admin_password())) log::warn("{}", LOCAL_ONLY_WARNING);
}

bool verify_admin_password(std::string_view candidate) {
    return constant_time_equal(candidate, current_admin_password());
}

ConsoleReply login(SessionTable& sessions, const LoginRequest& request, std::string password) {
    if (!constant_time_equal(request.key, password)) return error_reply(401, "访问密钥错误");
    ConsoleReply reply = message_reply("登录成功");
    // The token is created only after the key has matched, so failed attempts add nothing to the
    // table.
    reply.set_cookie = session_cookie(sessions.create(std::move(password)));
    return reply;
}

ConsoleReply login(SessionTable& sessions, const LoginRequest& request) {
    return login(sessions, request, current_admin_password());
}

ConsoleReply too_many_sign_ins_reply() { return error_reply(429, "访问密钥错误"); }

ConsoleReply logout(SessionTable& sessions, std::optional<std::string_view> token) {
    if (token) sessions.remove(*token);
    ConsoleReply reply = message_reply("已退出登录");
    // The browser's cookie is expired even when no token came in or the table did not know it.
    reply.set_cookie = expired_session_cookie();
    return reply;
}

SessionState console_session_state(SessionTable& sessions, std::optional<std::string_view> token) {
    return sessions.check(token, current_admin_password);
}

// The two 401 texts let the console tell a browser that never signed in from one whose session has
// ended.
std::optional<ConsoleReply> api_guard(SessionState state) {
    switch (state) {
        case SessionState::NoCookie:
            return error_reply(401, "未登录");
        case SessionState::Invalid:
            return error_reply(401, "未登录或登录已过期");
        case SessionState::SignedIn:
            break;
    }
    return std::nullopt;
}

// SameSite=Strict: the console is same-origin, and this keeps other sites from sending requests that
// ride a signed-in browser's session.
std::string session_cookie(std::string_view token) {
    // Max-Age is the table's default lifetime, 2,592,000 seconds, so cookie and session run out
    // together. HttpOnly keeps page scripts from reading the token.
    return fmt::format("{}={}; Path=/; Max-Age={}; HttpOnly; SameSite=Strict", SESSION_COOKIE, token,
                       SESSION_LIFETIME.count());
}

std::string expired_session_cookie() {
    // A browser replaces a cookie only when name and path match, so both must stay the same as in
    // session_cookie. Max-Age=0 and the past date each tell it to delete the cookie.
    return fmt::format(
        "{}=; Path=/; Max-Age=0; Expires=Thu, 01 Jan 1970 00:00:00 GMT; HttpOnly; SameSite=Strict",
        SESSION_COOKIE);
}

}  // namespace veltrin::http
