/*
 * Keeps the sessions in a map under one mutex and admits requests to them against a backlog place
 * and two byte limits, one for the session and one across sessions. admit finds the session,
 * renews its activity time and reserves place and bytes together or not at all; a ByteCharge then
 * accounts for those bytes until it is released. Two coroutines work beside the requests: a
 * heartbeat removes its session when a send fails or no request arrives in time, and a periodic
 * cleanup sweeps out idle sessions. Streams are closed only while the store's lock is not held.
 */
#include "http/session_store.h"

#include <fmt/format.h>

#include <algorithm>
#include <exception>
#include <optional>
#include <utility>
#include <vector>

#include "util/log.h"
#include "util/log_clip.h"
#include "util/time_format.h"

namespace veltrin::http {

void SessionStore::insert(const std::string& session_id, SessionEntry entry) {
    std::lock_guard lock(mutex_);
    // An id already present gets the new entry in place of its old one.
    sessions_.insert_or_assign(session_id, std::move(entry));
}

// Moves the session's counter and the overall one by the same difference: a charge of 100 resized
// to 250 takes 150 more from both, and resized to 40 after that gives 210 back. Unlike admit it
// tests no limit, so growth is not refused here.
void ByteCharge::resize(std::uint64_t bytes) {
    if (!session_ || bytes == bytes_) return;
    if (bytes > bytes_) {
        session_->take(bytes - bytes_);
        all_->take(bytes - bytes_);
    } else {
        session_->give_back(bytes_ - bytes);
        all_->give_back(bytes_ - bytes);
    }
    bytes_ = bytes;
}

// Dropping both pointers makes a second release, or a later resize, do nothing, so the bytes are
// given back once.
void ByteCharge::release() {
    if (session_) {
        session_->give_back(bytes_);
        all_->give_back(bytes_);
    }
    session_.reset();
    all_.reset();
    bytes_ = 0;
}

ByteLimits session_byte_limits(std::uint64_t max_body_size) {
    // In requests of the largest size, each with its answer's allowance.
    const std::uint64_t most = std::numeric_limits<std::uint64_t>::max() / 16 - ANSWER_ALLOWANCE;
    // The cap keeps the larger product below from wrapping. A body limit at the top of the 64-bit
    // range gives a request of 2^60 - 1 bytes, and sixteen of those still fit.
    const std::uint64_t request = std::min(max_body_size, most) + ANSWER_ALLOWANCE;
    return ByteLimits{request * 4, request * 16};
}

// A request that declares no length is charged as if it had the largest body. With a limit of
// 1000, a declared 300 is charged 300 and an undeclared length 1000, each plus the answer's
// allowance.
std::uint64_t request_charge(std::optional<std::uint64_t> content_length, std::uint64_t max_body_size) {
    // A declared length beyond the limit is refused by the body reader (413); it is charged only that far.
    return std::min(content_length.value_or(max_body_size), max_body_size) + ANSWER_ALLOWANCE;
}

// Call with mutex_ held, and use the pointer only while it is: another thread may erase the entry
// once the lock is released. Finding the entry already counts as activity, so a request that admit
// then turns away as busy still restarts the idle time.
SessionEntry* SessionStore::live_entry(const std::string& session_id,
                                       std::chrono::steady_clock::time_point now) {
    auto it = sessions_.find(session_id);
    if (it == sessions_.end()) return nullptr;
    // A client that closed its stream cannot read an answer: nothing more runs for it.
    if (it->second.sender.is_closed()) {
        sessions_.erase(it);
        return nullptr;
    }
    it->second.last_activity->set(now);
    return &it->second;
}

// A session that is unknown or closed gives the admission as it was constructed, without calls,
// place or sender. A busy one carries its calls only; the sender is set on acceptance.
SessionAdmission SessionStore::admit(const std::string& session_id, std::chrono::steady_clock::time_point now,
                                     std::uint64_t bytes, ByteLimits limits) {
    SessionAdmission admission;
    std::lock_guard lock(mutex_);
    SessionEntry* entry = live_entry(session_id, now);
    if (entry == nullptr) return admission;
    // Even a busy session's running calls may be stopped: a cancellation needs no place.
    admission.calls = entry->calls;
    // An entry without a backlog is accepted without a place and without any byte accounting.
    if (entry->backlog) {
        SessionBacklog& backlog = *entry->backlog;
        bool taken = backlog.try_take();
        // The order is place, session bytes, overall bytes, and a failed step gives back what the
        // steps before it took. If the session has room but all sessions together do not, its
        // bytes and its place are both returned; otherwise each refusal would shrink the session's
        // room for good.
        if (taken && !backlog.bytes()->try_take(bytes, limits.session)) {
            backlog.give_back();
            taken = false;
        }
        if (taken && !all_bytes_->try_take(bytes, limits.all_sessions)) {
            backlog.bytes()->give_back(bytes);
            backlog.give_back();
            taken = false;
        }
        if (!taken) {
            admission.outcome = SessionAdmission::Outcome::busy;
            return admission;
        }
        // The bytes are already taken at this point; the charge is told their number so that it
        // can give them back later.
        admission.place = BacklogPlace(entry->backlog, ByteCharge(backlog.bytes(), all_bytes_, bytes));
    }
    admission.outcome = SessionAdmission::Outcome::accepted;
    admission.sender = entry->sender;
    return admission;
}

// Keeps the sessions whose key equals `api_key` and ends the rest. The senders are moved out
// before their entries are erased, because they are still needed for closing after the lock.
std::size_t SessionStore::end_sessions_not_keyed_with(std::string_view api_key) {
    std::vector<SessionSender> ended;
    {
        std::lock_guard lock(mutex_);
        for (auto it = sessions_.begin(); it != sessions_.end();) {
            if (it->second.api_key != api_key) {
                ended.push_back(std::move(it->second.sender));
                it = sessions_.erase(it);
            } else {
                ++it;
            }
        }
    }
    // Outside the store lock: closing wakes the streams' writers.
    for (const auto& sender : ended) sender.close();
    return ended.size();
}

// True only for the call that took the session out, so a heartbeat and a sweep may both try to end
// the same one.
bool SessionStore::remove(const std::string& session_id) {
    std::lock_guard lock(mutex_);
    return sessions_.erase(session_id) > 0;
}

// `second` is the length of one counted second; timeout_seconds is compared with the number of
// them that have passed.
std::size_t SessionStore::sweep(std::chrono::steady_clock::time_point now, std::uint64_t timeout_seconds,
                                std::chrono::milliseconds second) {
    // At least one millisecond, as the idle time is divided by it.
    second = std::max(second, std::chrono::milliseconds(1));
    std::size_t removed = 0;
    {
        std::lock_guard lock(mutex_);
        for (auto it = sessions_.begin(); it != sessions_.end();) {
            const auto last = it->second.last_activity->get();
            // A request can renew the activity after the caller read `now`. The negative
            // difference would turn into a huge unsigned number and sweep out a session just used,
            // so it counts as zero.
            const auto idle =
                last > now ? std::uint64_t{0} : static_cast<std::uint64_t>((now - last) / second);
            // Whole units are compared and the limit itself is allowed: with a timeout of 30, a
            // session idle for 30.9 stays and one idle for 31 goes.
            if (idle > timeout_seconds) {
                log::info("清理过期会话: {} (最后活动: {} 秒前)", it->first, idle);
                it = sessions_.erase(it);
                ++removed;
            } else {
                ++it;
            }
        }
    }
    if (removed > 0) log::info("全局清理: 清理了 {} 个过期会话", removed);
    return removed;
}

std::size_t SessionStore::size() const {
    std::lock_guard lock(mutex_);
    return sessions_.size();
}

asio::awaitable<void> heartbeat_task(std::shared_ptr<SessionStore> store, std::string session_id,
                                     SessionSender sender, std::chrono::steady_clock::duration interval,
                                     std::uint64_t interval_seconds, UnpostedCheck unposted) {
    using Clock = std::chrono::steady_clock;
    // A zero or negative interval would make every wait end at once and the loop beat without
    // pause.
    interval = std::max<Clock::duration>(interval, std::chrono::milliseconds(1));
    asio::steady_timer timer(co_await asio::this_coro::executor);
    std::optional<Clock::time_point> unposted_deadline;
    if (unposted.activity) unposted_deadline = Clock::now() + unposted.limit;
    auto next_beat = Clock::now() + interval;
    std::uint64_t n = 0;
    for (;;) {
        // One timer serves both deadlines and waits for the earlier. With an interval of 15 s and
        // a limit of 40 s it beats at about 15 and 30, checks at 40 and beats again at about 45.
        const bool check_first = unposted_deadline && *unposted_deadline < next_beat;
        timer.expires_at(check_first ? *unposted_deadline : next_beat);
        co_await timer.async_wait(asio::use_awaitable);
        if (check_first) {
            // The check is made once. A session that passes it continues without moving next_beat,
            // so the beat already planned keeps its time.
            unposted_deadline.reset();
            if (unposted.activity->refreshed()) continue;
            // Taken out of the store before the stream is closed, so no new request is admitted to
            // it in between.
            store->remove(session_id);
            // The stream ends, and with it the connection slot the session held.
            sender.close();
            const std::chrono::duration<double> waited = unposted.limit;
            log::info("MCP SSE 会话 {} 打开后 {} 秒内未收到任何请求，已关闭（多为客户端的探测连接）",
                      session_id_for_log(session_id), waited.count());
            co_return;
        }
        ++n;
        const std::string text =
            fmt::format("keep-alive {} {}", rfc3339_utc(std::chrono::system_clock::now()), n);
        auto sending = sender.send(net::SseEvent::comment_line(text));
        const bool sent = co_await std::move(sending);
        if (!sent) {
            // An estimate from the beats, counting the failed one: four beats at 15 give about 60
            // seconds. interval_seconds serves only this line; the timing follows `interval`.
            log::info("MCP SSE 连接关闭 (存活: ~{}秒)", interval_seconds * n);
            store->remove(session_id);
            co_return;
        }
        log::trace("心跳 #{}", n);
        // Counted from the end of the send, so a send that had to wait delays the next beat
        // instead of letting overdue ones pile up.
        next_beat = Clock::now() + interval;
    }
}

asio::awaitable<void> session_cleanup_task(std::shared_ptr<SessionStore> store, std::uint64_t timeout_seconds,
                                           std::chrono::milliseconds second,
                                           async::WatchReceiver<bool> shutdown) {
    second = std::max(second, std::chrono::milliseconds(1));
    // The period is a count of `second` units, the same unit in which sweep measures idle time, so
    // the two scale together.
    const auto period = cleanup_period(timeout_seconds).count() * second;
    // Runs on a strand (spawn_session_cleanup), as the sleep asks.
    while (!co_await async::sleep_unless_stopped(period, shutdown)) {
        store->sweep(std::chrono::steady_clock::now(), timeout_seconds, second);
    }
    // A sending end that went away without saying true stops the task all the same, without the line.
    if (shutdown.borrow()) log::info("会话清理任务收到关闭信号，正在退出...");
}

void spawn_heartbeat(const asio::any_io_executor& executor, std::shared_ptr<SessionStore> store,
                     std::string session_id, SessionSender sender,
                     std::chrono::steady_clock::duration interval, std::uint64_t interval_seconds,
                     UnpostedCheck unposted) {
    // The arguments are moved into the coroutine, which owns them for as long as it runs. Asio
    // calls the completion handler on a normal end too, then with a null exception pointer.
    asio::co_spawn(executor,
                   heartbeat_task(std::move(store), std::move(session_id), std::move(sender), interval,
                                  interval_seconds, std::move(unposted)),
                   [](const std::exception_ptr& error) { log::task_failure("心跳任务", error); });
}

void spawn_session_cleanup(const asio::any_io_executor& executor, std::shared_ptr<SessionStore> store,
                           std::uint64_t timeout_seconds, std::chrono::milliseconds second,
                           async::WatchReceiver<bool> shutdown) {
    // The whole coroutine runs on this strand, including every resumption after a sleep.
    asio::any_io_executor strand = asio::make_strand(executor);
    asio::co_spawn(strand,
                   session_cleanup_task(std::move(store), timeout_seconds, second, std::move(shutdown)),
                   [](const std::exception_ptr& error) { log::task_failure("会话清理任务", error); });
}

std::chrono::seconds cleanup_period(std::uint64_t timeout_seconds) {
    // A third of the timeout, so an expired session outlives its limit by about a third at most:
    // 90 gives 30. Timeouts below 3 would divide to zero and are raised to 1, which keeps the
    // cleanup loop from spinning.
    return std::chrono::seconds(std::max<std::uint64_t>(timeout_seconds / 3, 1));
}

}  // namespace veltrin::http
