#pragma once

// A bounded, many-sender, one-receiver event channel for coroutines on a multi-threaded io_context.
//
//  - make_event_channel<T>(capacity) gives one EventSender<T> and one EventReceiver<T>. Senders are
//    copyable; all copies count as one sending side.
//  - send() waits while the channel is full (capacity 0: until the receiver takes the event) and returns
//    true once the channel holds the event; false when the receiver is gone (the event is dropped).
//  - When the last sender copy is gone, receive() still returns what is buffered, then std::nullopt for
//    good.
//  - Dropping or close()-ing the receiver drops the buffer and makes every waiting and later send return
//    false at once; a producer learns that its consumer left from that, or from is_closed().
//  - receive() may be raced against a timer with the awaitable operator `||`: when the timer wins, the
//    receive is cancelled and nothing is taken from the channel. Run the racing coroutine on a strand (as
//    every server connection does) so that the cancellation and a wake-up cannot interleave; then no
//    event is lost. A cancelled receive or send throws boost::system::system_error (operation_aborted).
// Both ends may be used from any thread; completions run on the awaiting coroutine's executor.
//
// Not asio::experimental::concurrent_channel (used where one side never leaves early) because that one has
// no end when the last sender goes, and its receiver cannot leave so that waiting senders fail at once.

#include <atomic>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "async/detail/waiters.h"

namespace veltrin::async {

namespace detail {

template <typename T>
class ChannelState : public std::enable_shared_from_this<ChannelState<T>> {
public:
    using SendSignature = void(error_code, bool);
    using WaitSignature = void(error_code);

    explicit ChannelState(std::size_t capacity) : capacity_(capacity) {}

    template <typename RawHandler>
    void start_send(T value, RawHandler raw) {
        auto waiter = make_waiter<SendSignature>(std::move(raw), this->shared_from_this(), next_id());
        std::optional<Waiter<WaitSignature>> receiver;
        bool accepted = false;
        bool queued = false;
        {
            std::lock_guard lock(mutex_);
            if (closed_) {
                accepted = false;
            } else if (buffer_.size() < capacity_) {
                buffer_.push_back(std::move(value));
                accepted = true;
                receiver.swap(receiver_);
            } else {
                // Full (or capacity 0): the event waits with its sender.
                receiver.swap(receiver_);
                senders_.push_back(Sending{std::move(value), std::move(waiter)});
                queued = true;
            }
        }
        if (receiver) complete(std::move(*receiver), error_code{});
        // NOLINTNEXTLINE(bugprone-use-after-move): `waiter` is moved only on the queued path
        if (!queued) complete(std::move(waiter), error_code{}, accepted);
    }

    bool try_send(T& value) {
        std::optional<Waiter<WaitSignature>> receiver;
        {
            std::lock_guard lock(mutex_);
            if (closed_ || buffer_.size() >= capacity_) return false;
            buffer_.push_back(std::move(value));
            receiver.swap(receiver_);
        }
        if (receiver) complete(std::move(*receiver), error_code{});
        return true;
    }

    // Takes the next value, if any. `finished` tells whether no value can come any more.
    std::optional<T> try_take(bool& finished) {
        std::optional<T> value;
        std::optional<Waiter<SendSignature>> sender;
        {
            std::lock_guard lock(mutex_);
            if (!buffer_.empty()) {
                value.emplace(std::move(buffer_.front()));
                buffer_.pop_front();
                if (!senders_.empty()) {
                    buffer_.push_back(std::move(senders_.front().value));
                    sender.emplace(std::move(senders_.front().waiter));
                    senders_.pop_front();
                }
            } else if (!senders_.empty()) {
                value.emplace(std::move(senders_.front().value));
                sender.emplace(std::move(senders_.front().waiter));
                senders_.pop_front();
            }
            finished = !value && (closed_ || senders_gone_);
        }
        if (sender) complete(std::move(*sender), error_code{}, true);
        return value;
    }

    // Completes when a value is there or none can come any more.
    template <typename RawHandler>
    void start_wait(RawHandler raw) {
        auto waiter = make_waiter<WaitSignature>(std::move(raw), this->shared_from_this(), next_id());
        {
            std::lock_guard lock(mutex_);
            if (buffer_.empty() && senders_.empty() && !closed_ && !senders_gone_) {
                receiver_.emplace(std::move(waiter));
                return;
            }
        }
        complete(std::move(waiter), error_code{});
    }

    void senders_gone() {
        std::optional<Waiter<WaitSignature>> receiver;
        {
            std::lock_guard lock(mutex_);
            senders_gone_ = true;
            receiver.swap(receiver_);
        }
        if (receiver) complete(std::move(*receiver), error_code{});
    }

    void close() {
        std::deque<T> dropped;
        std::deque<Sending> senders;
        std::optional<Waiter<WaitSignature>> receiver;
        {
            std::lock_guard lock(mutex_);
            closed_ = true;
            dropped.swap(buffer_);
            senders.swap(senders_);
            receiver.swap(receiver_);
        }
        for (auto& s : senders) complete(std::move(s.waiter), error_code{}, false);
        if (receiver) complete(std::move(*receiver), error_code{});
    }

    bool closed() const {
        std::lock_guard lock(mutex_);
        return closed_;
    }

    void cancel(std::uint64_t id) {
        std::optional<Waiter<WaitSignature>> receiver;
        std::optional<Waiter<SendSignature>> sender;
        {
            std::lock_guard lock(mutex_);
            if (receiver_ && receiver_->id == id) {
                receiver.swap(receiver_);
            } else {
                for (auto it = senders_.begin(); it != senders_.end(); ++it) {
                    if (it->waiter.id == id) {
                        sender.emplace(std::move(it->waiter));
                        senders_.erase(it);
                        break;
                    }
                }
            }
        }
        if (receiver) complete(std::move(*receiver), error_code(asio::error::operation_aborted));
        if (sender) complete(std::move(*sender), error_code(asio::error::operation_aborted), false);
    }

private:
    struct Sending {
        T value;
        Waiter<SendSignature> waiter;
    };

    std::uint64_t next_id() { return ids_.fetch_add(1, std::memory_order_relaxed) + 1; }

    mutable std::mutex mutex_;
    const std::size_t capacity_;
    std::deque<T> buffer_;
    std::deque<Sending> senders_;
    std::optional<Waiter<WaitSignature>> receiver_;
    bool senders_gone_ = false;
    bool closed_ = false;
    std::atomic<std::uint64_t> ids_{0};
};

template <typename T>
struct SenderToken {
    std::shared_ptr<ChannelState<T>> state;
    explicit SenderToken(std::shared_ptr<ChannelState<T>> s) : state(std::move(s)) {}
    SenderToken(const SenderToken&) = delete;
    SenderToken& operator=(const SenderToken&) = delete;
    ~SenderToken() { state->senders_gone(); }
};

}  // namespace detail

template <typename T>
struct EventChannel;

template <typename T>
class EventSender {
public:
    EventSender() = default;

    // Waits while the channel is full. True once the channel holds the event; false when the receiver is
    // gone or this sender is empty (moved from).
    asio::awaitable<bool> send(T value) const {
        // Keep the channel alive across the wait even if this sender object goes away meanwhile.
        auto token = token_;
        if (!token) co_return false;
        auto* state = token->state.get();
        const bool accepted =
            co_await asio::async_initiate<const asio::use_awaitable_t<>, void(detail::error_code, bool)>(
                [state](auto handler, T v) { state->start_send(std::move(v), std::move(handler)); },
                asio::use_awaitable, std::move(value));
        co_return accepted;
    }

    // Without waiting: false when the channel is full or the receiver is gone (the event is dropped).
    bool try_send(T value) const { return token_ && token_->state->try_send(value); }

    // True once the receiver is gone: every send fails from then on.
    bool is_closed() const { return !token_ || token_->state->closed(); }

    // Ends the channel from the sending side, for every sender: buffered events are dropped, the receiver
    // sees the end at once, and every send fails from then on.
    void close() const {
        if (token_) token_->state->close();
    }

private:
    template <typename U>
    friend EventChannel<U> make_event_channel(std::size_t capacity);
    explicit EventSender(std::shared_ptr<detail::SenderToken<T>> token) : token_(std::move(token)) {}
    // Copies share one token; the sending side is finished when the last copy goes away.
    std::shared_ptr<detail::SenderToken<T>> token_;
};

template <typename T>
class EventReceiver {
public:
    EventReceiver() = default;
    EventReceiver(EventReceiver&&) noexcept = default;
    EventReceiver& operator=(EventReceiver&& other) noexcept {
        if (this != &other) {
            close();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    EventReceiver(const EventReceiver&) = delete;
    EventReceiver& operator=(const EventReceiver&) = delete;
    ~EventReceiver() { close(); }

    // The next event in send order; std::nullopt once every sender is gone and the buffer is empty, or
    // after close(). One receive at a time.
    asio::awaitable<std::optional<T>> receive() {
        auto state = state_;
        if (!state) co_return std::nullopt;
        for (;;) {
            bool finished = false;
            auto value = state->try_take(finished);
            if (value) co_return value;
            if (finished) co_return std::nullopt;
            auto* s = state.get();
            co_await asio::async_initiate<const asio::use_awaitable_t<>, void(detail::error_code)>(
                [s](auto handler) { s->start_wait(std::move(handler)); }, asio::use_awaitable);
            // A wake-up that crossed a cancellation must not take a value whose result would be dropped.
            auto cs = co_await asio::this_coro::cancellation_state;
            if (cs.cancelled() != asio::cancellation_type::none) {
                throw boost::system::system_error(asio::error::operation_aborted);
            }
        }
    }

    // The next buffered event without waiting.
    std::optional<T> try_receive() {
        bool finished = false;
        if (!state_) return std::nullopt;
        return state_->try_take(finished);
    }

    // Stops receiving: buffered events are dropped and every waiting or later send fails.
    void close() {
        if (state_) {
            state_->close();
            state_.reset();
        }
    }

    bool is_open() const { return state_ != nullptr; }

private:
    template <typename U>
    friend EventChannel<U> make_event_channel(std::size_t capacity);
    explicit EventReceiver(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}
    std::shared_ptr<detail::ChannelState<T>> state_;
};

template <typename T>
struct EventChannel {
    EventSender<T> sender;
    EventReceiver<T> receiver;
};

// A channel of `capacity` buffered events (0: a send waits until the receiver takes the event).
template <typename T>
EventChannel<T> make_event_channel(std::size_t capacity) {
    auto state = std::make_shared<detail::ChannelState<T>>(capacity);
    return EventChannel<T>{EventSender<T>(std::make_shared<detail::SenderToken<T>>(state)),
                           EventReceiver<T>(state)};
}

}  // namespace veltrin::async
