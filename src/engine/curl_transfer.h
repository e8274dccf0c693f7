#pragma once

// One transfer of a connection pool (engine/curl_pool.h): the request, the events that come back, and what
// the pool keeps for the transfer while libcurl runs it. The consumer's handle (Transfer) is the pool's.
//
// Events reach the consumer through a small bounded channel of its own. When the channel is full, libcurl's
// write callback pauses the transfer, and the consumer asks for it to be resumed after each receive, so a
// slow reader never makes the pool buffer more than a few chunks.

#include <curl/curl.h>

#include <atomic>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "net/asio.h"

namespace veltrin::detail {

struct HttpRequest {
    std::string url;
    std::vector<std::string> headers;  // "Name: value"
    std::string body;                  // sent as a POST body
    std::uint64_t timeout_ms = 0;      // total: connect up to the last body byte; 0 = none
};

// What a transfer hands back: body chunks as they arrive, then exactly one Done.
struct TransferEvent {
    enum class Kind { Data, Done };
    Kind kind = Kind::Done;
    long status = 0;           // the HTTP status known at that moment (0 before any response)
    std::string data;          // Data: the chunk
    int curl_code = 0;         // Done: CURLcode, 0 when the whole body was received
    std::string error;         // Done with curl_code != 0: curl's message
    std::string content_type;  // Done: the response's Content-Type, "" when none
};

// Response headers, interim (1xx) responses and chunked trailers together may not exceed this; a response
// that does fails with CURLE_WRITE_ERROR and a message saying so.
inline constexpr std::size_t MAX_RESPONSE_HEADER_BYTES = std::size_t{300} * 1024;

// Events a transfer may have waiting for its consumer. Data takes at most TRANSFER_CHANNEL_CAPACITY - 1
// slots, so the final Done always fits and the pool never has to wait for a consumer.
inline constexpr std::size_t TRANSFER_CHANNEL_CAPACITY = 8;
using TransferChannel =
    asio::experimental::concurrent_channel<void(boost::system::error_code, TransferEvent)>;

struct TransferState;

// What libcurl's callbacks note during one turn of a pool's loop, for the loop to act on at the turn's end.
struct TurnNotes {
    // Transfers with events queued during the turn: handed over together at its end, so that a small answer
    // (data, then done) wakes its consumer once rather than twice.
    std::vector<std::shared_ptr<TransferState>> with_events;
    // https origins whose leading transfer's connection is now set up (see OriginGate).
    std::vector<std::string> connected_origins;

    // Hands every queued event to its consumer.
    void hand_over();
};

// A transfer as its pool keeps it. Fields marked "loop" belong to the pool's strand.
struct TransferState : std::enable_shared_from_this<TransferState> {
    explicit TransferState(HttpRequest req) : request(std::move(req)) {}
    ~TransferState();
    TransferState(const TransferState&) = delete;
    TransferState& operator=(const TransferState&) = delete;

    // The channel belongs to the consumer (Transfer), whose thread must destroy it while its execution
    // context is alive; the loop only borrows it under this mutex, and it is null once the consumer has gone.
    std::mutex channel_mutex;
    TransferChannel* channel = nullptr;
    HttpRequest request;
    CURL* easy = nullptr;  // owned by the loop once the transfer is queued
    curl_slist* headers = nullptr;
    char error_buffer[CURL_ERROR_SIZE] = {};

    // Loop: header bytes so far (status lines, headers, 1xx responses, trailers).
    std::size_t header_bytes = 0;
    bool header_overflow = false;
    // Loop: the index of the multi handle that runs the transfer (see MultiHandles).
    std::size_t multi_index = 0;
    // Loop: whether the transfer holds a place of the connection budget, or waits in its pool for one (not
    // yet in a multi handle). See ConnectionBudget.
    bool has_place = false;
    bool waiting = false;
    // Loop: the https origin ("" for any other URL), and whether this transfer is the one whose connection
    // decides for the others to that origin (leading) or waits for that decision (held, not yet in a multi
    // handle). See OriginGate.
    std::string origin;
    bool leading = false;
    bool held = false;

    std::atomic<std::size_t> in_flight{0};  // Data events sent and not yet received
    std::atomic<bool> pause_flag{false};    // the consumer must ask for an unpause after its next receive
    bool paused = false;                    // loop
    bool finished = false;                  // loop: Done was queued or the transfer was dropped
    // Loop: events of this turn, not yet handed over (see TurnNotes).
    std::vector<TransferEvent> pending;
    TurnNotes* notes = nullptr;  // the loop's, set when the transfer is prepared

    // Loop. Queues an event for the end of the turn.
    void queue(TransferEvent event);
    // Loop. Nothing is sent once the consumer has gone.
    void deliver(TransferEvent event);
};

// libcurl's callbacks for every transfer; their user pointer is the transfer's state. They run on the loop.
std::size_t on_write(char* data, std::size_t size, std::size_t count, void* user);
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user);
int on_prereq(void* user, char* conn_primary_ip, char* conn_local_ip, int conn_primary_port,
              int conn_local_port);

}  // namespace veltrin::detail
