#pragma once

// The console's signed-in browsers: random tokens, each bound to the administrator password that was
// current when it was issued, kept in memory for the life of the process. Pure logic: no sockets.

#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace veltrin::http {

enum class SessionState {
    NoCookie,  // the request carries no session cookie
    Invalid,   // a token that was never issued, was signed out, expired, or predates a password change
    SignedIn,
};

// How long a session lasts: the lifetime of its cookie (30 days).
inline constexpr std::chrono::seconds SESSION_LIFETIME{2592000};

// Safe to share between request tasks: every operation takes one short lock and never blocks on I/O
// while holding it.
class SessionTable {
public:
    using Clock = std::chrono::steady_clock;

    explicit SessionTable(Clock::duration lifetime = SESSION_LIFETIME) : lifetime_(lifetime) {}

    // Issues a new token (256 bits from the kernel's random source, hex-encoded) bound to `password`,
    // and forgets expired sessions. Throws std::system_error if the random source fails.
    std::string create(std::string password);

    // The state of a request carrying `token` (nullopt: no cookie). `current_password` is asked only
    // for a known, unexpired token; when it differs from the password bound at sign-in, the token is
    // dropped. It runs outside the lock, since it may read the configuration file.
    SessionState check(std::optional<std::string_view> token,
                       const std::function<std::string()>& current_password);

    // Whether `token` was issued and not removed (it may have expired: check() says). Lets a caller skip
    // reading the current password for a cookie that was never issued.
    bool knows(std::string_view token) const;

    // Forgets `token`; unknown tokens are ignored.
    void remove(std::string_view token);

    std::size_t size() const;

private:
    struct Entry {
        std::string password;
        Clock::time_point issued;
    };
    struct Hash {
        using is_transparent = void;
        std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
    };

    std::optional<std::string> bound_password(std::string_view token);

    const Clock::duration lifetime_;
    mutable std::mutex mutex_;
    std::unordered_map<std::string, Entry, Hash, std::equal_to<>> entries_;
};

}  // namespace veltrin::http
