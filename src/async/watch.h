#pragma once

// A single-value watch channel: one sender publishes a value, any number of receivers read the latest one
// and wait for changes. Each receiver copy remembers the version it has seen.
//
//  - make_watch(initial) gives the sender and a first receiver; copy the receiver for more.
//  - send(v) always stores v and wakes every changed() waiter; it returns whether any receiver exists.
//  - changed() completes with true when a version newer than the receiver's last seen one exists, and with
//    false once the sender is gone and nothing newer is left to see. It can be raced against a timer with
//    the awaitable operator `||` (a cancelled wait throws operation_aborted).
//  - borrow() returns a copy of the latest value and marks it seen. Only borrow() marks: the operator `||`
//    drops the result of a wait that completed just after the other side won, so a changed() that marked
//    would lose that change for good (a shutdown never seen). Call borrow() after each true.
// Safe from any thread; waiters resume on their own executor.

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "async/detail/waiters.h"

namespace veltrin::async {

namespace detail {

template <typename T>
class WatchState : public std::enable_shared_from_this<WatchState<T>> {
public:
    using Signature = void(error_code);

    explicit WatchState(T initial) : value_(std::move(initial)) {}

    std::size_t publish(T value) {
        std::vector<Waiter<Signature>> woken;
        std::size_t receivers = 0;
        {
            std::lock_guard lock(mutex_);
            value_ = std::move(value);
            ++version_;
            woken.swap(waiters_);
            receivers = receivers_;
        }
        for (auto& w : woken) complete(std::move(w), error_code{});
        return receivers;
    }

    void sender_gone() {
        std::vector<Waiter<Signature>> woken;
        {
            std::lock_guard lock(mutex_);
            sender_alive_ = false;
            woken.swap(waiters_);
        }
        for (auto& w : woken) complete(std::move(w), error_code{});
    }

    // (value, version) under the lock.
    std::pair<T, std::uint64_t> load() const {
        std::lock_guard lock(mutex_);
        return {value_, version_};
    }

    // Newer than `seen`: its version; nothing newer and the sender gone: 0; otherwise waits are needed.
    enum class Check { newer, closed, wait };
    Check check(std::uint64_t seen, std::uint64_t& version) const {
        std::lock_guard lock(mutex_);
        version = version_;
        if (version_ != seen) return Check::newer;
        return sender_alive_ ? Check::wait : Check::closed;
    }

    template <typename RawHandler>
    void start_wait(std::uint64_t seen, RawHandler raw) {
        auto waiter = make_waiter<Signature>(std::move(raw), this->shared_from_this(), next_id());
        {
            std::lock_guard lock(mutex_);
            if (version_ == seen && sender_alive_) {
                waiters_.push_back(std::move(waiter));
                return;
            }
        }
        complete(std::move(waiter), error_code{});
    }

    void cancel(std::uint64_t id) {
        std::optional<Waiter<Signature>> cancelled;
        {
            std::lock_guard lock(mutex_);
            for (auto it = waiters_.begin(); it != waiters_.end(); ++it) {
                if (it->id == id) {
                    cancelled.emplace(std::move(*it));
                    waiters_.erase(it);
                    break;
                }
            }
        }
        if (cancelled) complete(std::move(*cancelled), error_code(asio::error::operation_aborted));
    }

    void add_receiver() {
        std::lock_guard lock(mutex_);
        ++receivers_;
    }
    void remove_receiver() {
        std::lock_guard lock(mutex_);
        --receivers_;
    }
    std::size_t receivers() const {
        std::lock_guard lock(mutex_);
        return receivers_;
    }

private:
    std::uint64_t next_id() { return ids_.fetch_add(1, std::memory_order_relaxed) + 1; }

    mutable std::mutex mutex_;
    T value_;
    std::uint64_t version_ = 1;
    bool sender_alive_ = true;
    std::size_t receivers_ = 0;
    std::vector<Waiter<Signature>> waiters_;
    std::atomic<std::uint64_t> ids_{0};
};

}  // namespace detail

template <typename T>
struct Watch;

template <typename T>
class WatchReceiver {
public:
    WatchReceiver(const WatchReceiver& other) : state_(other.state_), seen_(other.seen_) {
        if (state_) state_->add_receiver();
    }
    WatchReceiver(WatchReceiver&& other) noexcept : state_(std::move(other.state_)), seen_(other.seen_) {}
    WatchReceiver& operator=(WatchReceiver other) noexcept {
        std::swap(state_, other.state_);
        std::swap(seen_, other.seen_);
        return *this;
    }
    ~WatchReceiver() {
        if (state_) state_->remove_receiver();
    }

    // The latest value; marks it seen.
    T borrow() {
        auto [value, version] = state_->load();
        seen_ = version;
        return value;
    }

    // Whether a value newer than the last seen one exists (without waiting or marking it seen).
    bool has_changed() const {
        std::uint64_t version = 0;
        return state_->check(seen_, version) == detail::WatchState<T>::Check::newer;
    }

    // Waits for a newer value: true (borrow() then marks it seen), or false once the sender is gone with
    // nothing newer left. One wait at a time per receiver copy.
    asio::awaitable<bool> changed() {
        auto state = state_;
        for (;;) {
            std::uint64_t version = 0;
            const auto check = state->check(seen_, version);
            if (check == detail::WatchState<T>::Check::newer) co_return true;
            if (check == detail::WatchState<T>::Check::closed) co_return false;
            auto* s = state.get();
            const std::uint64_t seen = seen_;
            co_await asio::async_initiate<const asio::use_awaitable_t<>, void(detail::error_code)>(
                [s, seen](auto handler) { s->start_wait(seen, std::move(handler)); }, asio::use_awaitable);
        }
    }

private:
    template <typename U>
    friend Watch<U> make_watch(U initial);
    template <typename U>
    friend class WatchSender;
    WatchReceiver(std::shared_ptr<detail::WatchState<T>> state, std::uint64_t seen)
        : state_(std::move(state)), seen_(seen) {
        state_->add_receiver();
    }
    std::shared_ptr<detail::WatchState<T>> state_;
    std::uint64_t seen_ = 0;
};

template <typename T>
class WatchSender {
public:
    WatchSender(WatchSender&&) noexcept = default;
    WatchSender& operator=(WatchSender&& other) noexcept {
        if (this != &other) {
            release();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    WatchSender(const WatchSender&) = delete;
    WatchSender& operator=(const WatchSender&) = delete;
    ~WatchSender() { release(); }

    // Stores `value` and wakes every waiting receiver. Returns whether any receiver exists.
    bool send(T value) { return state_->publish(std::move(value)) > 0; }
    // The latest value.
    T borrow() const { return state_->load().first; }
    std::size_t receiver_count() const { return state_->receivers(); }
    bool has_receivers() const { return receiver_count() > 0; }
    // A new receiver that has seen the current value.
    WatchReceiver<T> subscribe() const;

private:
    template <typename U>
    friend Watch<U> make_watch(U initial);
    explicit WatchSender(std::shared_ptr<detail::WatchState<T>> state) : state_(std::move(state)) {}
    void release() {
        if (state_) {
            state_->sender_gone();
            state_.reset();
        }
    }
    std::shared_ptr<detail::WatchState<T>> state_;
};

template <typename T>
struct Watch {
    WatchSender<T> sender;
    WatchReceiver<T> receiver;
};

// The first receiver has seen `initial`: its changed() waits for the first send.
template <typename T>
Watch<T> make_watch(T initial) {
    auto state = std::make_shared<detail::WatchState<T>>(std::move(initial));
    return Watch<T>{WatchSender<T>(state), WatchReceiver<T>(state, 1)};
}

template <typename T>
WatchReceiver<T> WatchSender<T>::subscribe() const {
    std::uint64_t version = 0;
    state_->check(0, version);
    return WatchReceiver<T>(state_, version);
}

// Sleeps for `period`, or less when a stop is asked on `stop`: true sent, or its sender gone. A change to
// false starts the sleep again. Returns whether a stop was asked. Run it on a strand (or one thread), so that
// the wait that loses the race is cancelled safely.
inline asio::awaitable<bool> sleep_unless_stopped(std::chrono::steady_clock::duration period,
                                                  WatchReceiver<bool>& stop) {
    using namespace asio::experimental::awaitable_operators;  // NOLINT(google-build-using-namespace): `||`
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (;;) {
        timer.expires_after(period);
        auto changed = stop.changed();
        auto slept = timer.async_wait(asio::as_tuple(asio::use_awaitable));
        const auto first = co_await (std::move(changed) || std::move(slept));
        if (first.index() == 1) co_return false;
        if (!std::get<0>(first) || stop.borrow()) co_return true;
    }
}

}  // namespace veltrin::async
