#pragma once

// A scripted chat-completions provider: a real HTTP/1.1 server on 127.0.0.1 (an ephemeral port) with its
// own threads, for tests, the demo and the benchmarks. Every request is recorded and answered by a handler
// function the test supplies, so a test can pick the answer per request (by model, by user message, by
// attempt number) and then assert on exactly what was sent.
//
// Usage:
//   FakeProvider provider([](const RecordedRequest& r) { return Reply::answer(r, "hello"); });
//   config.api_url = provider.url();
//   ... run the engine ...
//   EXPECT_EQ(provider.requests().at(0).header("authorization"), "Bearer k");
//
// The handler runs on a server thread, one call at a time (calls are serialised), so it may keep plain
// counters. Stopping (the destructor) closes every connection and joins the threads in bounded time.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace veltrin::testing {

struct RecordedRequest {
    std::string method;                                        // "POST"
    std::string target;                                        // "/v1/chat/completions"
    std::vector<std::pair<std::string, std::string>> headers;  // in received order, names as sent
    std::string body;                                          // the raw body bytes

    // The first header of that name (case-insensitive), or "" when absent.
    std::string header(std::string_view name) const;
    bool has_header(std::string_view name) const;

    // Views into a chat-completions body; empty/false when the body is not such a request.
    struct Chat {
        std::string model;
        std::string system_message;
        std::string user_message;
        bool stream = false;
    };
    // All of them from one parse of the body (a benchmark's provider reads every request).
    Chat chat() const;
    std::string model() const;
    std::string system_message() const;
    std::string user_message() const;
    bool stream() const;
    // True for the planner's split request (its user message asks for a split into sub-questions).
    bool is_split_request() const;
    // The same test on a user message already taken from the body (one parse per request under load).
    static bool is_split_message(std::string_view user);
};

// A latch the test opens when it wants a held reply to go out (no sleeps needed in tests).
class Gate {
public:
    void open() { open_.store(true); }
    bool is_open() const { return open_.load(); }

private:
    std::atomic<bool> open_{false};
};

struct Reply {
    int status = 200;
    std::string content_type = "application/json";
    // The body, written piece by piece (one TCP write each, with piece_delay between them). With chunked =
    // true every piece is one HTTP chunk; otherwise a Content-Length for the whole body is sent.
    std::vector<std::string> pieces;
    bool chunked = false;
    std::chrono::milliseconds delay{0};        // before the status line
    std::chrono::milliseconds piece_delay{0};  // between two pieces
    std::shared_ptr<Gate> gate;                // when set, nothing is written until it is open
    // Close the connection without any answer (after delay/gate).
    bool drop = false;
    // Close the connection after writing this many pieces (a body cut short).
    std::optional<std::size_t> drop_after_pieces;
    // Answer with "Connection: close" and close the connection afterwards (one answer per connection).
    bool close = false;
    // Chunked only: this many bytes of trailer lines after the last chunk.
    std::size_t trailer_bytes = 0;
    // "103 Early Hints" interim responses written before the status line.
    std::size_t interim_responses = 0;

    // 200, {"choices":[{"message":{"role":"assistant","content":content}}]}
    static Reply json(std::string_view content);
    // 200, text/event-stream, chunked: one "data: {...}" line per delta (each followed by a blank line),
    // then "data: [DONE]" when done is true. chunk_bytes > 0 cuts the whole body into pieces of that many
    // bytes (a multi-byte character may be split across pieces); 0 writes one piece per event.
    static Reply sse(const std::vector<std::string>& deltas, std::size_t chunk_bytes = 0, bool done = true);
    // The raw body cut into pieces of chunk_bytes (0: one piece), chunked, as text/event-stream.
    static Reply raw_stream(std::string_view body, std::size_t chunk_bytes = 0);
    // Any status with any body.
    static Reply status_body(int status, std::string body, std::string content_type = "text/plain");
    // The answer in the form the request asked for: sse when its "stream" is true, else json.
    static Reply answer(const RecordedRequest& request, std::string_view content,
                        std::size_t chunk_bytes = 0);
    // A planner answer: the JSON array of the sub-questions as the content, in the requested form.
    static Reply planner(const RecordedRequest& request, const std::vector<std::string>& sub_questions);
    // No answer at all: the connection is closed.
    static Reply dropped();

    Reply&& with_delay(std::chrono::milliseconds d) && {
        delay = d;
        return std::move(*this);
    }
    Reply&& with_gate(std::shared_ptr<Gate> g) && {
        gate = std::move(g);
        return std::move(*this);
    }
    Reply&& closing() && {
        close = true;
        return std::move(*this);
    }
};

using Handler = std::function<Reply(const RecordedRequest&)>;

class FakeProvider {
public:
    // Starts listening at once; `threads` server threads (2 is plenty for 1000 connections).
    explicit FakeProvider(Handler handler, unsigned threads = 2, std::uint16_t port = 0);
    ~FakeProvider();
    FakeProvider(const FakeProvider&) = delete;
    FakeProvider& operator=(const FakeProvider&) = delete;

    std::uint16_t port() const;
    // "http://127.0.0.1:{port}" (no trailing slash, no path).
    std::string url() const;

    void set_handler(Handler handler);
    // Every request received so far, in arrival order.
    std::vector<RecordedRequest> requests() const;
    std::size_t request_count() const;
    // Waits (bounded) until at least n requests have arrived. False on timeout.
    bool wait_for_requests(std::size_t n, std::chrono::milliseconds timeout) const;
    // Connections accepted so far, and the most requests that were being answered at the same moment.
    std::size_t connections_accepted() const;
    std::size_t max_in_flight() const;
    // Stop recording request bodies (a benchmark keeps memory flat); counts stay exact.
    void set_recording(bool on);

    // Connections open now, and replies that the client cut short by closing its connection while the
    // reply was held back or being written (a client that cancels a request it no longer wants).
    std::size_t open_connections() const;
    std::size_t replies_cut_by_client() const;
    // Waits (bounded) until at most n connections are open. False on timeout.
    bool wait_for_open_connections_at_most(std::size_t n, std::chrono::milliseconds timeout) const;
    // Told on a server thread of every connection opened ("open"), request received ("request"), reply cut
    // short by the client ("cut") and connection closed ("close"), with the connection's number (from 1).
    // Set it before the first connection; it must be quick and thread-safe.
    using Observer = std::function<void(std::string_view what, std::size_t connection)>;
    void set_observer(Observer observer);

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace veltrin::testing
