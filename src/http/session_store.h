#pragma once

// The MCP SSE sessions: the store that maps a session id to its entry, the heartbeat that each open
// session runs, and the clean-up task that expires idle sessions.
//
// A session id is the only credential of POST /mcp: it is a random v4 UUID, looked up by exact (case-
// sensitive) match, and a full id is logged only on the lines whose wording carries it.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "async/watch.h"
#include "mcp/call_registry.h"
#include "mcp/http_dispatcher.h"
#include "net/asio.h"

namespace veltrin::http {

// When a session last received a request; shared between the store entry and whoever refreshes it.
class LastActivity {
public:
    explicit LastActivity(std::chrono::steady_clock::time_point when) : when_(when) {}
    void set(std::chrono::steady_clock::time_point when) {
        std::lock_guard lock(mutex_);
        when_ = when;
        refreshed_ = true;
    }
    std::chrono::steady_clock::time_point get() const {
        std::lock_guard lock(mutex_);
        return when_;
    }
    // Whether the session has received any request since it opened.
    bool refreshed() const {
        std::lock_guard lock(mutex_);
        return refreshed_;
    }

private:
    mutable std::mutex mutex_;
    std::chrono::steady_clock::time_point when_;
    bool refreshed_ = false;
};

// How long a session may stay open without receiving a single post. A real client posts `initialize`
// within milliseconds of the endpoint event; a stream nobody posts to is a probe (bridges such as
// mcp-remote open GET /sse to see what the server speaks and then leave it open unread), and each one
// would hold a connection slot for as long as its bridge runs.
inline constexpr std::chrono::seconds UNPOSTED_SESSION_LIMIT{60};

// The check a heartbeat makes for that: `activity` is the session's own (none: no check).
struct UnpostedCheck {
    std::shared_ptr<LastActivity> activity;
    std::chrono::steady_clock::duration limit = UNPOSTED_SESSION_LIMIT;
};

// Bytes held for unread sessions: the requests they posted that are still being answered, and the
// answers that wait on their streams. Counting messages alone would let one post of megabytes (echoed in
// its answer) weigh as much as one of a hundred bytes.
class ByteBudget {
public:
    // Takes `bytes` when the total stays within `limit`; false (and nothing taken) otherwise.
    bool try_take(std::uint64_t bytes, std::uint64_t limit) {
        std::uint64_t used = used_.load();
        do {
            if (bytes > limit || used > limit - bytes) return false;
        } while (!used_.compare_exchange_weak(used, used + bytes));
        return true;
    }
    // Takes `bytes` whatever the total: for an answer that was admitted and has to go out.
    void take(std::uint64_t bytes) { used_.fetch_add(bytes); }
    void give_back(std::uint64_t bytes) { used_.fetch_sub(bytes); }
    std::uint64_t used() const { return used_.load(); }

private:
    std::atomic<std::uint64_t> used_{0};
};

// Bytes taken from a session's budget and from the one of all sessions together, given back when this goes
// (with the request it was taken for, or with the answer event that carries it once the stream takes it).
class ByteCharge {
public:
    ByteCharge() = default;
    ByteCharge(std::shared_ptr<ByteBudget> session, std::shared_ptr<ByteBudget> all, std::uint64_t bytes)
        : session_(std::move(session)), all_(std::move(all)), bytes_(bytes) {}
    ByteCharge(ByteCharge&& other) noexcept
        : session_(std::move(other.session_)),
          all_(std::move(other.all_)),
          bytes_(std::exchange(other.bytes_, 0)) {}
    ByteCharge& operator=(ByteCharge&& other) noexcept {
        if (this != &other) {
            release();
            session_ = std::move(other.session_);
            all_ = std::move(other.all_);
            bytes_ = std::exchange(other.bytes_, 0);
        }
        return *this;
    }
    ByteCharge(const ByteCharge&) = delete;
    ByteCharge& operator=(const ByteCharge&) = delete;
    ~ByteCharge() { release(); }

    std::uint64_t bytes() const { return bytes_; }
    // Holds exactly `bytes` from now on: what is over is given back, what is missing taken whatever the
    // limits (the answer of an admitted request is never refused).
    void resize(std::uint64_t bytes);

private:
    void release();
    std::shared_ptr<ByteBudget> session_;
    std::shared_ptr<ByteBudget> all_;
    std::uint64_t bytes_ = 0;
};

// How many bytes unread sessions may hold, each and all of them together.
struct ByteLimits {
    std::uint64_t session = std::numeric_limits<std::uint64_t>::max();
    std::uint64_t all_sessions = std::numeric_limits<std::uint64_t>::max();
};

// The limits for a largest request body of `max_body_size` bytes. A session may hold four requests of that
// size (as request_charge weighs them): one always fits a session that holds nothing else, with room for
// the answers of a few more (a client that reads its stream holds next to nothing: its answers leave as
// they come).
// All sessions together may hold sixteen: four sessions at their limit. With the defaults (10 MB bodies)
// that is 40 MB and 160 MB, where counting messages alone allowed about 1 GB per session.
ByteLimits session_byte_limits(std::uint64_t max_body_size);

// What a request is charged when it is admitted: its body, or `max_body_size` when it declares no length
// (it may be that long), and an allowance for the answer's own text (its envelope and the message that
// may repeat a cut part of the request). An answer that is not longer than the request's id plus this
// fits in the charge; a tool call's answer, which carries search results, takes what it needs more.
inline constexpr std::uint64_t ANSWER_ALLOWANCE = 4096;
std::uint64_t request_charge(std::optional<std::uint64_t> content_length, std::uint64_t max_body_size);

// The answers a session has accepted and not yet pushed onto its stream. Bounded, so that a client that
// posts faster than it reads (or never reads) holds a fixed amount of work and memory.
class SessionBacklog {
public:
    explicit SessionBacklog(std::size_t limit) : limit_(limit) {}
    // Takes a place; false when all are taken.
    bool try_take() {
        std::size_t taken = taken_.load();
        do {
            if (taken >= limit_) return false;
        } while (!taken_.compare_exchange_weak(taken, taken + 1));
        return true;
    }
    void give_back() { taken_.fetch_sub(1); }
    // The session's share of the bytes held for unread sessions.
    const std::shared_ptr<ByteBudget>& bytes() const { return bytes_; }

private:
    std::atomic<std::size_t> taken_{0};
    const std::size_t limit_;
    std::shared_ptr<ByteBudget> bytes_ = std::make_shared<ByteBudget>();
};

// One taken place of a backlog, given back when this (and every copy of the task holding it) is gone,
// with the bytes charged for the request.
class BacklogPlace {
public:
    BacklogPlace() = default;
    explicit BacklogPlace(std::shared_ptr<SessionBacklog> backlog, ByteCharge charge = {})
        : backlog_(std::move(backlog)), charge_(std::move(charge)) {}
    BacklogPlace(BacklogPlace&& other) noexcept
        : backlog_(std::move(other.backlog_)), charge_(std::move(other.charge_)) {}
    BacklogPlace& operator=(BacklogPlace&& other) noexcept {
        if (this != &other) {
            release();
            backlog_ = std::move(other.backlog_);
            charge_ = std::move(other.charge_);
        }
        return *this;
    }
    BacklogPlace(const BacklogPlace&) = delete;
    BacklogPlace& operator=(const BacklogPlace&) = delete;
    ~BacklogPlace() { release(); }

    // The bytes charged for the request, to travel on with its answer (none are left here).
    ByteCharge take_charge() { return std::move(charge_); }
    ByteCharge& charge() { return charge_; }

private:
    void release() {
        if (backlog_) backlog_->give_back();
        backlog_.reset();
        charge_ = ByteCharge();
    }
    std::shared_ptr<SessionBacklog> backlog_;
    ByteCharge charge_;
};

struct SessionEntry {
    SessionSender sender;
    std::shared_ptr<LastActivity> last_activity;
    // The API key the session was opened with: a session outlives no change of the key.
    std::string api_key;
    // Unbounded when absent.
    std::shared_ptr<SessionBacklog> backlog;
    // The session's running tool calls, which its notifications/cancelled may stop; none when absent.
    std::shared_ptr<CallRegistry> calls = nullptr;
};

// What a POST to a session finds.
struct SessionAdmission {
    enum class Outcome { accepted, unknown, busy };
    Outcome outcome = Outcome::unknown;
    SessionSender sender;                 // accepted only
    BacklogPlace place;                   // accepted only: held until the answer is pushed
    std::shared_ptr<CallRegistry> calls;  // accepted or busy, when the session keeps them
};

// Every operation holds the store lock only for its map operation and never across a wait. Lock
// order: the store first, then an entry's LastActivity.
class SessionStore {
public:
    // Adds or replaces the entry of `session_id`.
    void insert(const std::string& session_id, SessionEntry entry);
    // For a request to `session_id` (exact match, letter case included): unknown when there is no such
    // session or its stream has closed (the entry is dropped then); otherwise refreshes last_activity to
    // `now`, and takes a place in the session's backlog with `bytes` charged to the session and to all
    // sessions (busy when the places are taken or either would pass its limit) and a sender clone. A busy
    // session still gives its calls, which a cancellation may stop without taking a place.
    SessionAdmission admit(const std::string& session_id, std::chrono::steady_clock::time_point now,
                           std::uint64_t bytes = 0, ByteLimits limits = {});
    // The bytes held for all sessions together.
    std::uint64_t bytes_held() const { return all_bytes_->used(); }
    // Ends every session opened with another API key than `api_key`: removed, and its stream closed.
    // Returns how many.
    std::size_t end_sessions_not_keyed_with(std::string_view api_key);
    // True when the entry was there.
    bool remove(const std::string& session_id);
    // Removes every entry idle for strictly more than `timeout_seconds` whole seconds at `now` (an
    // activity after `now` counts as 0), logging each, then the total when there was any. Returns the
    // number removed. `second` is the length of a second (shortened by tests).
    std::size_t sweep(std::chrono::steady_clock::time_point now, std::uint64_t timeout_seconds,
                      std::chrono::milliseconds second = std::chrono::seconds(1));
    std::size_t size() const;

private:
    // Looks up a live session (dropping one whose stream closed) and refreshes its activity; the store lock
    // is held by the caller.
    SessionEntry* live_entry(const std::string& session_id, std::chrono::steady_clock::time_point now);

    mutable std::mutex mutex_;
    std::unordered_map<std::string, SessionEntry> sessions_;
    const std::shared_ptr<ByteBudget> all_bytes_ = std::make_shared<ByteBudget>();
};

// Sends ": keep-alive {timestamp} {n}" every `interval`; when a send fails (the stream's reader is
// gone) logs "MCP SSE 连接关闭 (存活: ~{s}秒)" with s = interval_seconds × n, removes the session if it
// is still there, and ends. `interval` is the real period (interval_seconds, except in tests), never less
// than a millisecond. With `unposted.activity`: once `unposted.limit` has passed since the start, a
// session that has received no request at all is removed and its stream closed, with one INFO line.
asio::awaitable<void> heartbeat_task(std::shared_ptr<SessionStore> store, std::string session_id,
                                     SessionSender sender, std::chrono::steady_clock::duration interval,
                                     std::uint64_t interval_seconds, UnpostedCheck unposted = {});

// Run it through spawn_session_cleanup (it must run on a strand of its own).
// Every cleanup_period(timeout_seconds) sweeps `store` with `timeout_seconds`, until the shutdown channel
// says true (logs "会话清理任务收到关闭信号，正在退出...") or its sending end goes away without saying so.
// `second` is the length of a second of the timeout and the period (shortened by tests), at least 1 ms.
asio::awaitable<void> session_cleanup_task(std::shared_ptr<SessionStore> store, std::uint64_t timeout_seconds,
                                           std::chrono::milliseconds second,
                                           async::WatchReceiver<bool> shutdown);

// Start the two tasks above on `executor` (the clean-up on a strand of it); an exception ending them is
// logged.
void spawn_heartbeat(const asio::any_io_executor& executor, std::shared_ptr<SessionStore> store,
                     std::string session_id, SessionSender sender,
                     std::chrono::steady_clock::duration interval, std::uint64_t interval_seconds,
                     UnpostedCheck unposted = {});
void spawn_session_cleanup(const asio::any_io_executor& executor, std::shared_ptr<SessionStore> store,
                           std::uint64_t timeout_seconds, std::chrono::milliseconds second,
                           async::WatchReceiver<bool> shutdown);

// The sweep period for a session timeout: ⌊timeout ÷ 3⌋ seconds, at least one second.
std::chrono::seconds cleanup_period(std::uint64_t timeout_seconds);

}  // namespace veltrin::http
