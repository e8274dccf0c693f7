#pragma once

// Administrator sign-in of the console: the password check, sign-in and sign-out answers, the session
// cookie and the guards of the protected calls. Pure logic: the HTTP handlers only extract the cookie
// and the body and send the reply.

#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "http/console/console_reply.h"
#include "http/console/session_table.h"
#include "util/strict_json.h"

namespace veltrin::http {

inline constexpr std::string_view SESSION_COOKIE = "config_auth";

// A refused sign-in is answered only after this pause, so the password cannot be guessed at wire speed.
// The pause is a timer in the request's own task: other requests are not slowed.
inline constexpr std::chrono::milliseconds FAILED_SIGN_IN_DELAY{1000};

// Body of the sign-in call.
struct LoginRequest {
    std::string key;

    static const strict_json::Schema& schema();
    // From a value decode()d with schema().
    static LoginRequest from_json(const nlohmann::ordered_json& decoded);
};

// The administrator password as it stands now: `admin_password` of the configuration file, or
// default_access_key when the file cannot be loaded for any reason. Reads the file on every call.
std::string current_admin_password();

// Whether `candidate` is the current administrator password (no trimming, case-sensitive).
bool verify_admin_password(std::string_view candidate);

// Sign-in: 200 {"message": "登录成功"} with a new session cookie, or 401 {"error": "访问密钥错误"}.
// Logs nothing. The password is read once and bound to the session.
ConsoleReply login(SessionTable& sessions, const LoginRequest& request);

// Sign-out: forgets the session, if any, and expires the cookie. Never fails.
ConsoleReply logout(SessionTable& sessions, std::optional<std::string_view> token);

// The session state of a request carrying `token` (nullopt: no session cookie), against the password
// read afresh from the file.
SessionState console_session_state(SessionTable& sessions, std::optional<std::string_view> token);

// The guard of the protected console API calls: the 401 answer, or nullopt to go on.
std::optional<ConsoleReply> api_guard(SessionState state);

// Set-Cookie values: a session of 30 days, and the one that removes it.
std::string session_cookie(std::string_view token);
std::string expired_session_cookie();

}  // namespace veltrin::http
