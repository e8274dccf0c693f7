#pragma once

// The outbound HTTP client: one connection pool per runtime loop (app/runtime.h), driven by that loop
// itself. Every libcurl call on the pool's multi handles runs on the pool's strand (event-driven, through
// curl_multi_socket_action), so a request goes out from the task that made it, without a hand-over to
// another thread. start() prepares a transfer's easy handle on the caller's thread; from the moment it is
// queued for the loop, every libcurl call on it happens on the strand.
//
// The pool's pieces, each in its own file:
//   curl_loop.h          the transfer loop: commands from the consumers, one turn per wake-up
//   curl_transfer.h      one transfer: request, events, what the loop keeps, libcurl's callbacks
//   curl_easy.h          easy handles: the options every transfer shares, kept for reuse
//   curl_multis.h        the multi handles, their timers, which one a transfer goes to, the idle close
//   curl_sockets.h       the epoll set of libcurl's sockets, watched by the loop's reactor
//   origin_gate.h        https transfers to one origin wait for the first one's connection (HTTP/2 or not)
//   connection_budget.h  how many transfers the pools of all loops may run at once
//   curl_api.h           libcurl's functions, loaded on first use
// This file's own part is the pool's face: making one, finding the one of an io_context (an Asio service
// that ends it with its context), starting transfers, and the consumer's handle of one (Transfer).
//
// One CurlPool is one connection pool on one io_context; of() gives the context's own, shared by every
// SearchClient running there, and ended with the context. Transfer handles keep it alive while they exist.

#include <chrono>
#include <cstddef>
#include <memory>

#include "core/search_error.h"
#include "engine/curl_transfer.h"
#include "net/asio.h"

namespace veltrin::detail {

class ConnectionBudget;
class CurlLoop;
class CurlPool;

// The consumer side of one transfer. Dropping it before Done cancels the transfer.
class Transfer {
public:
    Transfer(std::shared_ptr<CurlPool> pool, std::shared_ptr<TransferState> state,
             std::unique_ptr<TransferChannel> channel);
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
    std::shared_ptr<CurlPool> pool_;
    std::shared_ptr<TransferState> state_;
    std::unique_ptr<TransferChannel> channel_;
    bool done_ = false;
};

struct PoolOptions {
    // Idle pooled connections are closed after this long without use, also when no request comes.
    // Only tests shorten it.
    std::chrono::seconds idle_max_age{90};
    // How many pools the process runs (one per runtime loop): they divide the 1000 idle connections equally.
    std::size_t pools = 1;
    // The budget of transfers at once the pools share; null: the pool makes one of its own from the
    // open-file limit.
    std::shared_ptr<ConnectionBudget> connections;
};

class CurlPool : public std::enable_shared_from_this<CurlPool> {
public:
    // A pool on `context`, which must outlive it. Fails with SearchError::Http when libcurl cannot be set
    // up. SSL_CERT_FILE and SSL_CERT_DIR, when set, replace the system's certificate store (as in OpenSSL).
    static Result<std::shared_ptr<CurlPool>> create(asio::io_context& context, PoolOptions options = {});
    // The pool of the io_context behind `executor`, made with `options` on first use and ended with that
    // context.
    static Result<std::shared_ptr<CurlPool>> of(const asio::any_io_executor& executor,
                                                PoolOptions options = {});
    ~CurlPool();
    CurlPool(const CurlPool&) = delete;
    CurlPool& operator=(const CurlPool&) = delete;

    // Starts one transfer; its events complete on `executor`. Fails with SearchError::Http when the
    // request cannot be set up.
    Result<Transfer> start(HttpRequest request, const asio::any_io_executor& executor);

private:
    friend class Transfer;
    explicit CurlPool(std::shared_ptr<CurlLoop> loop);
    void request_unpause(const std::shared_ptr<TransferState>& state);
    void request_cancel(const std::shared_ptr<TransferState>& state);
    void request_abort(const std::shared_ptr<TransferState>& state);
    std::shared_ptr<CurlLoop> loop_;
};

}  // namespace veltrin::detail
