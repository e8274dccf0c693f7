#pragma once

// An asynchronous, FIFO-fair read-write lock holding a value, for coroutines on a multi-threaded
// io_context. Many readers share it; a writer waits until every reader is gone and then holds it alone.
// Requests are served in arrival order: a reader that arrives after a waiting writer waits behind it, so a
// stream of readers cannot starve a writer. `co_await lock.read()` / `co_await lock.write()` return RAII
// guards that release the lock when destroyed; the guard gives access to the value (const for readers).
// Waiting can be cancelled (the awaitable operator `||`); a grant whose waiter was cancelled meanwhile
// becomes a guard that is dropped at once, so the lock is never left held. Waiters resume on their own
// executor, never inline.

#include <atomic>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

#include "net/detail/waiters.h"

namespace veltrin::net {

namespace detail {

class RwLockCore : public std::enable_shared_from_this<RwLockCore> {
public:
    using Signature = void(error_code);

    // Grants at once when nobody waits and the lock is compatible; false otherwise (nothing changes).
    bool try_acquire(bool writer) {
        std::lock_guard lock(mutex_);
        if (!queue_.empty() || !compatible(writer)) return false;
        grant(writer);
        return true;
    }

    // Completes (with the lock granted) when the request reaches the front of the queue and is compatible.
    template <typename RawHandler>
    void start_acquire(bool writer, RawHandler raw) {
        auto waiter = make_waiter<Signature>(std::move(raw), shared_from_this(), next_id());
        {
            std::lock_guard lock(mutex_);
            if (!queue_.empty() || !compatible(writer)) {
                queue_.push_back(Request{writer, std::move(waiter)});
                return;
            }
            grant(writer);
        }
        complete(std::move(waiter), error_code{});
    }

    void release(bool writer) {
        std::deque<Request> granted;
        {
            std::lock_guard lock(mutex_);
            if (writer) {
                writer_ = false;
            } else {
                --readers_;
            }
            take_grantable(granted);
        }
        for (auto& r : granted) complete(std::move(r.waiter), error_code{});
    }

    void cancel(std::uint64_t id) {
        std::optional<Waiter<Signature>> cancelled;
        std::deque<Request> granted;
        {
            std::lock_guard lock(mutex_);
            for (auto it = queue_.begin(); it != queue_.end(); ++it) {
                if (it->waiter.id == id) {
                    cancelled.emplace(std::move(it->waiter));
                    queue_.erase(it);
                    break;
                }
            }
            // A cancelled writer at the front may have held readers back.
            if (cancelled) take_grantable(granted);
        }
        if (cancelled) complete(std::move(*cancelled), error_code(asio::error::operation_aborted));
        for (auto& r : granted) complete(std::move(r.waiter), error_code{});
    }

private:
    struct Request {
        bool writer;
        Waiter<Signature> waiter;
    };

    bool compatible(bool writer) const { return writer ? (!writer_ && readers_ == 0) : !writer_; }
    void grant(bool writer) {
        if (writer) {
            writer_ = true;
        } else {
            ++readers_;
        }
    }
    // From the front: one writer when nothing is held, or the longest run of readers.
    void take_grantable(std::deque<Request>& granted) {
        while (!queue_.empty() && compatible(queue_.front().writer)) {
            const bool writer = queue_.front().writer;
            grant(writer);
            granted.push_back(std::move(queue_.front()));
            queue_.pop_front();
            if (writer) break;
        }
    }
    std::uint64_t next_id() { return ids_.fetch_add(1, std::memory_order_relaxed) + 1; }

    std::mutex mutex_;
    std::size_t readers_ = 0;
    bool writer_ = false;
    std::deque<Request> queue_;
    std::atomic<std::uint64_t> ids_{0};
};

template <typename T>
struct RwLockState : RwLockCore {
    template <typename... Args>
    explicit RwLockState(Args&&... args) : value(std::forward<Args>(args)...) {}
    T value;
};

}  // namespace detail

template <typename T>
class RwLock {
    template <bool Writer>
    class Guard {
    public:
        using Value = std::conditional_t<Writer, T, const T>;
        Guard(Guard&& other) noexcept : state_(std::move(other.state_)) {}
        Guard& operator=(Guard&& other) noexcept {
            if (this != &other) {
                unlock();
                state_ = std::move(other.state_);
            }
            return *this;
        }
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;
        ~Guard() { unlock(); }

        Value& operator*() const { return state_->value; }
        Value* operator->() const { return &state_->value; }
        // Releases early; the guard is empty afterwards.
        void unlock() {
            if (state_) {
                state_->release(Writer);
                state_.reset();
            }
        }

    private:
        friend class RwLock;
        explicit Guard(std::shared_ptr<detail::RwLockState<T>> state) : state_(std::move(state)) {}
        std::shared_ptr<detail::RwLockState<T>> state_;
    };

public:
    using ReadGuard = Guard<false>;
    using WriteGuard = Guard<true>;

    template <typename... Args>
    explicit RwLock(Args&&... args)
        : state_(std::make_shared<detail::RwLockState<T>>(std::forward<Args>(args)...)) {}

    // Shared access; waits behind any earlier writer.
    asio::awaitable<ReadGuard> read() const { return acquire<false>(state_); }
    // Exclusive access; waits until earlier readers and writers are done.
    asio::awaitable<WriteGuard> write() const { return acquire<true>(state_); }

    std::optional<ReadGuard> try_read() const {
        if (!state_->try_acquire(false)) return std::nullopt;
        return ReadGuard(state_);
    }
    std::optional<WriteGuard> try_write() const {
        if (!state_->try_acquire(true)) return std::nullopt;
        return WriteGuard(state_);
    }

private:
    template <bool Writer>
    static asio::awaitable<Guard<Writer>> acquire(std::shared_ptr<detail::RwLockState<T>> state) {
        if (!state->try_acquire(Writer)) {
            auto* s = state.get();
            co_await asio::async_initiate<const asio::use_awaitable_t<>, void(detail::error_code)>(
                [s](auto handler) { s->start_acquire(Writer, std::move(handler)); }, asio::use_awaitable);
        }
        co_return Guard<Writer>(std::move(state));
    }

    std::shared_ptr<detail::RwLockState<T>> state_;
};

}  // namespace veltrin::net
