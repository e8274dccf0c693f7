#pragma once

// The channel of one MCP SSE session: bounded, many senders, one receiver (the session's event stream).
//  - A send waits while the channel is full and completes false, dropping the event, once the receiver
//    is gone (closed or destroyed); waiting senders are woken then too.
//  - The receiver gets the events in the order the sends happened; once every sender is gone it gets
//    the buffered rest and then std::nullopt.
//  - Senders can also wait for the receiver to go away (the heartbeat does, so that a closed stream
//    ends its session at once rather than at the next beat).
// Both ends may be used from any thread; completions run on the awaiting coroutine's executor.

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>

#include "mcp/sse_event.h"
#include "net/asio.h"

namespace veltrin {

namespace detail {
class SessionChannelState;
}

class SessionSender final : public EventSink {
public:
    net::awaitable<bool> send(SseEvent event) const override;
    // Queues at once, even beyond the capacity (the opening events of a session, queued before the
    // stream is read). False when the receiver is gone.
    bool push_now(SseEvent event) const;
    // Runs `callback` once, from whichever thread closes the receiver (at once if it is already gone).
    // The callback must be quick and must not call back into the channel.
    void on_receiver_gone(std::function<void()> callback) const;
    bool receiver_gone() const;

    struct Token;

private:
    friend struct SessionChannel make_session_channel(std::size_t capacity);
    explicit SessionSender(std::shared_ptr<Token> token) : token_(std::move(token)) {}
    // Copies share one token; the channel learns that every sender is gone when the token goes.
    std::shared_ptr<Token> token_;
};

class SessionReceiver {
public:
    SessionReceiver(SessionReceiver&&) noexcept = default;
    SessionReceiver& operator=(SessionReceiver&& other) noexcept;
    SessionReceiver(const SessionReceiver&) = delete;
    SessionReceiver& operator=(const SessionReceiver&) = delete;
    ~SessionReceiver();

    // The next event; std::nullopt once every sender is gone and the buffer is empty, or after close().
    // One receive at a time.
    net::awaitable<std::optional<SseEvent>> receive();
    void close();

private:
    friend struct SessionChannel make_session_channel(std::size_t capacity);
    explicit SessionReceiver(std::shared_ptr<detail::SessionChannelState> state) : state_(std::move(state)) {}
    std::shared_ptr<detail::SessionChannelState> state_;
};

struct SessionChannel {
    SessionSender sender;
    SessionReceiver receiver;
};

// `capacity` buffered events; 0 is taken as 1 (a send must be able to complete without a receive in
// progress, or the opening events could never be queued).
SessionChannel make_session_channel(std::size_t capacity);

}  // namespace veltrin
