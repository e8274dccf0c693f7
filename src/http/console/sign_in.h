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
// default_access_key when the file cannot be loaded for any reason or holds an empty password. Reads the
// file on every call: blocks on the disk, so request handlers call it through their blocking worker.
std::string current_admin_password();

// Whether `password` is the deployment's default access key, which is not a secret.
bool is_default_password(std::string_view password);

// At the start of http mode, the WARN lines about the console's password: an empty admin_password in the
// file, and the console being local-only while the password is the default access key.
void warn_about_console_password();

// Whether `candidate` is the current administrator password (no trimming, case-sensitive).
bool verify_admin_password(std::string_view candidate);

// Sign-in against `password` (the current password, read once): 200 {"message": "登录成功"} with a new
// session cookie bound to it, or 401 {"error": "访问密钥错误"}. Logs nothing.
ConsoleReply login(SessionTable& sessions, const LoginRequest& request, std::string password);
// The same against current_admin_password().
ConsoleReply login(SessionTable& sessions, const LoginRequest& request);

// The answer to an attempt refused because its client used up its tries: 429 with the text of a wrong
// password, so that a refusal tells nothing about the key that was sent.
ConsoleReply too_many_sign_ins_reply();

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
