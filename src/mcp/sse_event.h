#pragma once

// One server-sent event as the MCP session transport queues it: a named event with its data, or a
// comment. The HTTP layer writes it with the standard framing ("event: …", one "data: …" per line,
// ": …" for a comment, each event ended by an empty line).

#include <optional>
#include <string>

#include "net/asio.h"

namespace veltrin {

struct SseEvent {
    std::optional<std::string> event;
    std::string data;
    std::optional<std::string> comment;

    static SseEvent named(std::string name, std::string data) {
        return SseEvent{std::move(name), std::move(data), std::nullopt};
    }
    static SseEvent comment_line(std::string text) { return SseEvent{std::nullopt, {}, std::move(text)}; }

    friend bool operator==(const SseEvent&, const SseEvent&) = default;
};

// The session stream as the dispatcher and the session tasks see it: a bounded queue whose send
// waits while it is full and reports false once the stream's reader is gone (the event is dropped).
// May be used from any thread and by several tasks at once; events are queued in the order the sends
// happen.
class EventSink {
public:
    EventSink() = default;
    virtual ~EventSink() = default;
    virtual net::awaitable<bool> send(SseEvent event) const = 0;

protected:
    EventSink(const EventSink&) = default;
    EventSink& operator=(const EventSink&) = default;
    EventSink(EventSink&&) = default;
    EventSink& operator=(EventSink&&) = default;
};

}  // namespace veltrin
