#pragma once

// How many sign-in attempts the console accepts: token buckets per client and for all remote clients
// together, so that a password cannot be guessed by sending many attempts at once. Pure logic with an
// injectable clock: no sockets, no timers.
//
// Every attempt takes a token before its password is compared, and a correct password gives it back: only
// failed attempts use up a bucket, and a burst of parallel guesses is cut off at the bucket's size however
// fast it arrives. An empty bucket refuses every attempt it governs, a correct one included: otherwise the
// guessing would simply go on. The overall bucket counts remote clients only, so that guessing from other
// machines can never lock out the owner at this machine.

#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace veltrin::http {

// Each client (one address; all of loopback counts as one, and an IPv6 client as its /64 network) may
// fail this many times in a row, then gets one attempt back every SIGN_IN_CLIENT_REFILL: 5 a minute.
inline constexpr std::size_t SIGN_IN_CLIENT_BURST = 10;
inline constexpr std::chrono::seconds SIGN_IN_CLIENT_REFILL{12};
// All remote clients together: this many failures in a row, then one every SIGN_IN_REMOTE_REFILL.
inline constexpr std::size_t SIGN_IN_REMOTE_BURST = 30;
inline constexpr std::chrono::seconds SIGN_IN_REMOTE_REFILL{2};

class SignInLimiter {
public:
    using Clock = std::chrono::steady_clock;

    struct Admission {
        bool allowed = false;
        // When refused: the whole seconds until the next attempt would be let in (at least 1).
        std::chrono::seconds retry_after{0};
    };

    explicit SignInLimiter(std::function<Clock::time_point()> now = Clock::now);

    // An attempt from `peer_address`, before its password is compared: takes a token from the client's
    // bucket and, for a remote client, from the overall one; refused (taking nothing) when either is
    // empty. Safe to call from any thread.
    Admission admit(std::string_view peer_address);

    // The attempt admitted for `peer_address` had the right password: its tokens are given back.
    void succeeded(std::string_view peer_address);

    // Clients whose bucket is not full (tests: the table stays bounded).
    std::size_t tracked_clients() const;

private:
    // A bucket as the time at which it is full again (GCRA): each token taken moves it one refill
    // interval later; a bucket whose time has passed is full and is not kept.
    struct Bucket {
        Clock::time_point full_at{};
    };

    static bool would_refuse(const Bucket& bucket, Clock::time_point now, std::size_t burst,
                             Clock::duration refill, std::chrono::seconds& retry_after);
    static void take(Bucket& bucket, Clock::time_point now, Clock::duration refill);
    static void give_back(Bucket& bucket, Clock::duration refill);
    void forget_full(Clock::time_point now);

    std::function<Clock::time_point()> now_;
    mutable std::mutex mutex_;
    std::unordered_map<std::string, Bucket> clients_;
    Bucket remote_;
};

// The key a client's attempts are counted under: "loopback" for 127.0.0.0/8 and ::1, the /64 network for
// IPv6, else the address as given.
std::string sign_in_client_key(std::string_view peer_address);

}  // namespace veltrin::http
