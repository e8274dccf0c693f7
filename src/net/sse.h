#pragma once

// Server-sent event responses whose events other tasks push through an async::EventChannel.
//
//   auto [tx, rx] = async::make_event_channel<net::SseEvent>(16);
//   asio::co_spawn(ex, produce(std::move(tx)), log_errors);  // a failed send: the client left
//   co_return net::sse_response(std::move(rx), {.keep_alive = 15s, .keep_alive_text = "ping"});
//
// The response is 200 with Content-Type text/event-stream, Cache-Control no-cache and X-Accel-Buffering no
// (so that a proxy in front passes events on at once), written chunked as
// events arrive. After `keep_alive` without an event the server writes the keep-alive comment (": ping"
// followed by a blank line; ":" alone when the text is empty). The stream ends when every sender is gone
// (after the buffered events), when the client leaves (the receiver is dropped, so sends fail from then
// on) or when the server shuts down.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "async/channel.h"
#include "net/response.h"

namespace veltrin::net {

struct SseEvent {
    std::string event;    // "event: ..." line; none when empty
    std::string data;     // one "data: ..." line per line of text
    std::string comment;  // one ": ..." line per line of text, before the event's fields
    // Anything the producer wants kept until the stream has taken the event (it is let go once the event
    // is formatted for writing, or dropped with a closed stream): lets a producer count what waits unread.
    std::shared_ptr<const void> held = nullptr;

    static SseEvent named(std::string event, std::string data) {
        return {std::move(event), std::move(data), {}, nullptr};
    }
    static SseEvent message(std::string data) { return {{}, std::move(data), {}, nullptr}; }
    static SseEvent comment_line(std::string text) { return {{}, {}, std::move(text), nullptr}; }

    friend bool operator==(const SseEvent&, const SseEvent&) = default;
};

// The wire form of one event, blank line included. An event with neither name, data nor comment is
// written as "data: " and the blank line.
std::string format_sse(const SseEvent& event);

struct SseOptions {
    // Silence after which the keep-alive comment is written; std::nullopt disables it. Values below one
    // millisecond count as one millisecond so that a stream never spins.
    std::optional<std::chrono::milliseconds> keep_alive = std::chrono::seconds(15);
    std::string keep_alive_text;
    // Called once when the stream ends, whichever way: after its last event, when the client leaves, or
    // when the server shuts down. Lets a producer stop work that nobody will read.
    std::function<void()> on_close;
};

namespace detail {
// What the connection reads an event stream from.
class SseSource {
public:
    explicit SseSource(SseOptions options) : options_(std::move(options)) {}
    virtual ~SseSource() = default;
    // The next event, std::nullopt at the end. Cancellable without losing an event (see
    // async::EventReceiver).
    virtual asio::awaitable<std::optional<SseEvent>> next() = 0;
    // Ends the stream from the connection's side (client gone, server shutdown).
    virtual void close() = 0;
    const SseOptions& options() const { return options_; }

private:
    SseOptions options_;
};

template <typename T, typename ToEvent>
class ChannelSseSource final : public SseSource {
public:
    ChannelSseSource(async::EventReceiver<T> receiver, ToEvent to_event, SseOptions options)
        : SseSource(std::move(options)), receiver_(std::move(receiver)), to_event_(std::move(to_event)) {}
    asio::awaitable<std::optional<SseEvent>> next() override {
        auto value = co_await receiver_.receive();
        if (!value) co_return std::nullopt;
        co_return std::optional<SseEvent>(to_event_(std::move(*value)));
    }
    void close() override {
        receiver_.close();
        if (auto on_close = std::exchange(on_close_, nullptr)) on_close();
    }

private:
    std::function<void()> on_close_ = options().on_close;
    async::EventReceiver<T> receiver_;
    ToEvent to_event_;
};

Response make_sse_response(std::shared_ptr<SseSource> source);
}  // namespace detail

// An event stream of the receiver's events, each turned into an SseEvent by `to_event`.
template <typename T, typename ToEvent>
Response sse_response(async::EventReceiver<T> receiver, ToEvent to_event, SseOptions options = {}) {
    return detail::make_sse_response(std::make_shared<detail::ChannelSseSource<T, ToEvent>>(
        std::move(receiver), std::move(to_event), std::move(options)));
}

inline Response sse_response(async::EventReceiver<SseEvent> receiver, SseOptions options = {}) {
    auto same = [](SseEvent e) { return e; };
    return sse_response(std::move(receiver), std::move(same), std::move(options));
}

}  // namespace veltrin::net
