/*
 * Events pass from the senders to one receiver through a mutex-guarded state that both ends hold
 * by shared pointer. A send hands its event to a receive already waiting, buffers it, or parks
 * with it until a receive makes room; a receive takes the oldest event and then moves parked sends
 * into the buffer. Waiting is built from Asio completion handlers, which are taken out under the
 * lock and completed after it is released. Copies of a sender share one token whose destruction
 * marks the end of sending, while closing the receiver fails the parked sends and runs the
 * registered callbacks.
 */
#include "http/session_channel.h"

#include <boost/asio/any_completion_handler.hpp>
#include <deque>
#include <mutex>
#include <utility>
#include <vector>

namespace veltrin {
namespace detail {

// Waiters are completed by posting to their own executors, never inline under the lock.
class SessionChannelState {
public:
    using SendHandler = net::any_completion_handler<void(bool)>;
    using ReceiveHandler = net::any_completion_handler<void(std::optional<SseEvent>)>;

    explicit SessionChannelState(std::size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}

    // The initiating lambda holds a bare `this`, so the caller must keep the state alive until the
    // wait completes. SessionSender::send does so through its token and SessionReceiver::receive
    // through its copy of the pointer.
    net::awaitable<bool> send(SseEvent event) {
        return net::async_initiate<const net::use_awaitable_t<>, void(bool)>(
            [this](auto handler, SseEvent ev) { start_send(std::move(ev), std::move(handler)); },
            net::use_awaitable, std::move(event));
    }

    net::awaitable<std::optional<SseEvent>> receive() {
        return net::async_initiate<const net::use_awaitable_t<>, void(std::optional<SseEvent>)>(
            [this](auto handler) { start_receive(std::move(handler)); }, net::use_awaitable);
    }

    // Never waits and ignores the capacity. A receive already waiting gets the event directly,
    // since it would not look at the buffer again.
    bool push_now(SseEvent event) {
        std::optional<Waiting<ReceiveHandler>> receiver;
        {
            std::lock_guard lock(mutex_);
            if (receiver_closed_) return false;
            if (receiver_) {
                receiver = std::move(receiver_);
                // Moving from an optional leaves it engaged with an emptied value. Without the
                // reset the next send would take that spent handler for a waiting receiver.
                receiver_.reset();
            } else {
                buffer_.push_back(std::move(event));
                return true;
            }
        }
        complete(std::move(*receiver), std::optional<SseEvent>(std::move(event)));
        return true;
    }

    // The closed flag is tested and the callback stored under one lock, so a close on another
    // thread either finds the callback in the list or is seen here. It cannot slip between the two
    // and leave the callback unrun.
    void on_receiver_gone(std::function<void()> callback) {
        {
            std::lock_guard lock(mutex_);
            if (!receiver_closed_) {
                gone_callbacks_.push_back(std::move(callback));
                return;
            }
        }
        callback();
    }

    bool receiver_gone() {
        std::lock_guard lock(mutex_);
        return receiver_closed_;
    }

    // Run by the token's destructor. Only a receive that is waiting with nothing left to deliver
    // is ended here; buffered events stay, and start_receive reports the end once they are
    // drained.
    void finish_sending() {
        std::optional<Waiting<ReceiveHandler>> receiver;
        {
            std::lock_guard lock(mutex_);
            senders_done_ = true;
            if (receiver_ && buffer_.empty() && senders_.empty()) {
                receiver = std::move(receiver_);
                receiver_.reset();
            }
        }
        if (receiver) complete(std::move(*receiver), std::optional<SseEvent>{});
    }

    // Everything parked is moved out under the lock and completed after it. Later calls return at
    // the flag, so handlers and callbacks run once. The buffer is dropped because nobody can read
    // it any more.
    void close_receiving() {
        std::deque<SendWaiter> senders;
        std::optional<Waiting<ReceiveHandler>> receiver;
        std::vector<std::function<void()>> callbacks;
        {
            std::lock_guard lock(mutex_);
            if (receiver_closed_) return;
            receiver_closed_ = true;
            buffer_.clear();
            senders.swap(senders_);
            receiver = std::move(receiver_);
            receiver_.reset();
            callbacks.swap(gone_callbacks_);
        }
        for (auto& s : senders) complete(std::move(s.waiting), false);
        if (receiver) complete(std::move(*receiver), std::optional<SseEvent>{});
        for (auto& callback : callbacks) callback();
    }

private:
    // A parked operation: its type-erased handler and the executor it must be completed on.
    template <typename Handler>
    struct Waiting {
        net::any_io_executor executor;
        Handler handler;
    };
    // A send that found no room. It keeps its event until a receive moves it on, or the close
    // drops it.
    struct SendWaiter {
        SseEvent event;
        Waiting<SendHandler> waiting;
    };

    template <typename Handler, typename Value>
    static void complete(Waiting<Handler> w, Value value) {
        // Posting means the coroutine never resumes inside the call that completed it, so it can
        // use the channel again at once without nesting or meeting a held lock.
        auto executor = w.executor;
        net::post(executor,
                  [h = std::move(w.handler), v = std::move(value)]() mutable { std::move(h)(std::move(v)); });
    }

    // The executor is read from the raw handler: once type-erased it is no longer an I/O executor.
    template <typename Handler, typename RawHandler>
    static Waiting<Handler> waiting_for(RawHandler raw) {
        // The system executor is the fallback for a handler that has no executor of its own.
        net::any_io_executor executor = net::get_associated_executor(raw, net::system_executor());
        return Waiting<Handler>{std::move(executor), Handler(std::move(raw))};
    }

    // Decides under the lock and completes after it. The event is moved in at most one branch, so
    // it is still whole when a receiver was taken and gets it below.
    template <typename RawHandler>
    void start_send(SseEvent event, RawHandler raw) {
        auto w = waiting_for<SendHandler>(std::move(raw));
        std::optional<Waiting<ReceiveHandler>> receiver;
        bool accepted = false;
        {
            std::lock_guard lock(mutex_);
            if (receiver_closed_) {
                accepted = false;
            } else if (receiver_) {
                // A waiting receiver implies an empty buffer: hand the event over directly.
                receiver = std::move(receiver_);
                receiver_.reset();
                // Accepted means handed over or buffered, not yet processed by the receiving
                // coroutine.
                accepted = true;
            } else if (buffer_.size() < capacity_ && senders_.empty()) {
                buffer_.push_back(std::move(event));
                accepted = true;
            } else {
                senders_.push_back(SendWaiter{std::move(event), std::move(w)});
                return;
            }
        }
        if (receiver) complete(std::move(*receiver), std::optional<SseEvent>(std::move(event)));
        complete(std::move(w), accepted);
    }

    // Takes an event if there is one, parks if more may come, and otherwise completes with
    // nullopt. Events are looked for before the end flags, so what was buffered is still delivered
    // after the last sender has gone.
    template <typename RawHandler>
    void start_receive(RawHandler raw) {
        auto w = waiting_for<ReceiveHandler>(std::move(raw));
        std::optional<SseEvent> event;
        std::vector<Waiting<SendHandler>> woken;
        {
            std::lock_guard lock(mutex_);
            if (!buffer_.empty()) {
                event = std::move(buffer_.front());
                buffer_.pop_front();
            } else if (!senders_.empty()) {
                event = std::move(senders_.front().event);
                woken.push_back(std::move(senders_.front().waiting));
                senders_.pop_front();
            } else if (!senders_done_ && !receiver_closed_) {
                receiver_ = std::move(w);
                return;
            }
            // Waiting senders move into the room that opened, in their order.
            while (!senders_.empty() && buffer_.size() < capacity_) {
                buffer_.push_back(std::move(senders_.front().event));
                woken.push_back(std::move(senders_.front().waiting));
                senders_.pop_front();
            }
        }
        for (auto& s : woken) complete(std::move(s), true);
        complete(std::move(w), std::move(event));
    }

    std::mutex mutex_;
    const std::size_t capacity_;
    std::deque<SseEvent> buffer_;
    std::deque<SendWaiter> senders_;
    std::optional<Waiting<ReceiveHandler>> receiver_;
    std::vector<std::function<void()>> gone_callbacks_;
    bool senders_done_ = false;
    bool receiver_closed_ = false;
};

}  // namespace detail

// Not copyable, so finish_sending runs once per channel, when the last shared pointer to the token
// goes. A send in progress holds such a pointer and counts as a sender until it completes.
struct SessionSender::Token {
    std::shared_ptr<detail::SessionChannelState> state;
    explicit Token(std::shared_ptr<detail::SessionChannelState> s) : state(std::move(s)) {}
    Token(const Token&) = delete;
    Token& operator=(const Token&) = delete;
    ~Token() { state->finish_sending(); }
};

net::awaitable<bool> SessionSender::send(SseEvent event) const {
    // Keep the token alive across the wait even if this sender object goes away meanwhile.
    auto token = token_;
    auto sending = token->state->send(std::move(event));
    const bool accepted = co_await std::move(sending);
    co_return accepted;
}

bool SessionSender::push_now(SseEvent event) const { return token_->state->push_now(std::move(event)); }

void SessionSender::on_receiver_gone(std::function<void()> callback) const {
    token_->state->on_receiver_gone(std::move(callback));
}

bool SessionSender::receiver_gone() const { return token_->state->receiver_gone(); }

// The receiver's present channel is closed first, so that its parked senders are woken instead of
// waiting for a receive that will never come. The self check keeps a self-assignment from closing
// the channel.
SessionReceiver& SessionReceiver::operator=(SessionReceiver&& other) noexcept {
    if (this != &other) {
        close();
        state_ = std::move(other.state_);
    }
    return *this;
}

SessionReceiver::~SessionReceiver() { close(); }

net::awaitable<std::optional<SseEvent>> SessionReceiver::receive() {
    // The local copy keeps the state alive if close() drops the member while this receive waits. A
    // closed or moved-from receiver has no state and reports the end at once.
    auto state = state_;
    if (!state) co_return std::nullopt;
    auto event = co_await state->receive();
    co_return event;
}

void SessionReceiver::close() {
    if (state_) {
        state_->close_receiving();
        state_.reset();
    }
}

// The token is created here and nowhere else; both ends then refer to the same state.
SessionChannel make_session_channel(std::size_t capacity) {
    auto state = std::make_shared<detail::SessionChannelState>(capacity);
    return SessionChannel{SessionSender(std::make_shared<SessionSender::Token>(state)),
                          SessionReceiver(state)};
}

}  // namespace veltrin
