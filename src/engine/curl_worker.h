#pragma once

// The outbound HTTP client: a connection pool of a few libcurl multi handles (shards), driven by the
// runtime's own threads. curl's sockets sit in a private epoll set whose descriptor the runtime's reactor
// watches; every curl call on the multi handles runs on the pool's strand (curl_multi_socket_action), so
// a request goes out from the task that made it, without a hand-over to another thread. start() prepares a
// transfer's easy handle (its options) on the caller's thread; from the moment it is queued for the multi
// handle, every curl call on it happens on the strand. Coroutines get the response back through a small
// bounded channel per transfer. When a transfer's channel is full the write callback pauses the transfer,
// and the consumer asks for it to be resumed after each receive, so a slow reader never makes the pool
// buffer more than a few chunks.
//
// One CurlWorker is one connection pool on one io_context (a runtime loop: app/runtime.h); of() gives the
// context's own, shared by every SearchClient running there, and ended with the context. Transfer handles
// keep it alive while they exist.

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/search_error.h"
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

struct WorkerOptions {
    // Idle pooled connections are closed after this long without use, also when no request comes.
    // Only tests shorten it.
    std::chrono::seconds idle_max_age{90};
    // How many pools the process runs (one per runtime loop): the 1000 idle connections and the descriptor
    // budget are divided equally between them.
    std::size_t pools = 1;
};

class CurlWorker;
struct TransferState;
using EventChannel = asio::experimental::concurrent_channel<void(boost::system::error_code, TransferEvent)>;

// The consumer side of one transfer. Dropping it before Done cancels the transfer.
class Transfer {
public:
    Transfer(std::shared_ptr<CurlWorker> worker, std::shared_ptr<TransferState> state,
             std::unique_ptr<EventChannel> channel);
    Transfer(Transfer&&) noexcept;
    Transfer& operator=(Transfer&&) = delete;
    Transfer(const Transfer&) = delete;
    Transfer& operator=(const Transfer&) = delete;
    ~Transfer();

    // The next event. After Done, do not call again.
    asio::awaitable<TransferEvent> next();

    // Ends the transfer from any thread: it leaves the pool at once (a connection still carrying it is
    // closed, so the server sees it go) and next() then gets Done with CURLE_ABORTED_BY_CALLBACK. Nothing
    // happens when the transfer has ended already.
    void abort() const;

private:
    std::shared_ptr<CurlWorker> worker_;
    std::shared_ptr<TransferState> state_;
    std::unique_ptr<EventChannel> channel_;
    bool done_ = false;
};

class CurlWorker : public std::enable_shared_from_this<CurlWorker> {
public:
    // A pool on `context`, which must outlive it. Fails with SearchError::Http when libcurl cannot be set
    // up. SSL_CERT_FILE and SSL_CERT_DIR, when set, replace the system's certificate store (as in OpenSSL).
    static Result<std::shared_ptr<CurlWorker>> create(asio::io_context& context, WorkerOptions options = {});
    // The pool of the io_context behind `executor`, made with `options` on first use and ended with that
    // context.
    static Result<std::shared_ptr<CurlWorker>> of(const asio::any_io_executor& executor,
                                                  WorkerOptions options = {});
    ~CurlWorker();
    CurlWorker(const CurlWorker&) = delete;
    CurlWorker& operator=(const CurlWorker&) = delete;

    // Starts one transfer; its events complete on `executor`. Fails with SearchError::Http when the
    // request cannot be set up.
    Result<Transfer> start(HttpRequest request, const asio::any_io_executor& executor);

    struct Impl;

private:
    friend class Transfer;
    explicit CurlWorker(std::shared_ptr<Impl> impl);
    void request_unpause(const std::shared_ptr<TransferState>& state);
    void request_cancel(const std::shared_ptr<TransferState>& state);
    void request_abort(const std::shared_ptr<TransferState>& state);
    std::shared_ptr<Impl> impl_;
};

}  // namespace veltrin::detail
