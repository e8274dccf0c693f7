#pragma once

// The HTTP/1.1 server: accepts connections, reads requests within explicit limits, answers them through a
// Router, keeps connections alive, streams event responses, and shuts down gracefully.
//
//   net::Server server(executor, std::move(router), {.body_limit = 10 << 20});
//   auto port = server.listen("0.0.0.0", 11000);  // or the error: address in use, ...
//   if (!port) co_return port.error();
//   ...                                             // on a stop signal, from any thread: server.shutdown()
//   co_await server.run();                          // returns once the connections are drained
//
// The acceptor and every connection run on the executor the server is given, which must run one handler at
// a time: an io_context run by one thread (the runtime's loops, app/runtime.h), or a strand. A request's
// handler runs inline there (no thread hop per request).
// Malformed requests get 400 and a closed connection, an oversized header 431, a declared body above the
// limit 413 "length limit exceeded" (read no further; the connection is drained briefly and closed). Every
// read and write has a deadline, so a client that trickles or stalls is dropped and no worker thread
// waits on it; memory per connection is bounded by the header and body limits.

#include <boost/asio/any_io_executor.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <tl/expected.hpp>

#include "async/awaitable.h"
#include "net/router.h"

namespace veltrin::net {

struct ServerOptions {
    // Largest request header block; beyond it the answer is 431.
    std::size_t header_limit = 16 * 1024;
    // Largest request body, unless the router sets its own (Router::limit_body).
    std::size_t body_limit = 2 * 1024 * 1024;
    // An idle keep-alive connection is closed after this long without a new request.
    std::chrono::milliseconds idle_timeout = std::chrono::seconds(60);
    // Once a request has begun, its header must be complete within this time.
    std::chrono::milliseconds header_timeout = std::chrono::seconds(30);
    // The body must be complete within this time after the header.
    std::chrono::milliseconds body_timeout = std::chrono::seconds(60);
    // Each write (a response, one stream event) must finish within this time.
    std::chrono::milliseconds write_timeout = std::chrono::seconds(30);
    // How long shutdown waits for running requests before it closes their connections.
    std::chrono::milliseconds shutdown_timeout = std::chrono::seconds(10);
};

class Server {
public:
    // `executor` runs the acceptor and the connections, one handler at a time (a loop run by one thread, or
    // a strand).
    Server(asio::any_io_executor executor, Router router, ServerOptions options = {});
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Binds and listens on `address` ("0.0.0.0", "127.0.0.1", "::"). Returns the bound port (the chosen one
    // for port 0) or the error (e.g. boost::asio::error::address_in_use).
    tl::expected<std::uint16_t, boost::system::error_code> listen(std::string_view address,
                                                                  std::uint16_t port);

    // Serves until shutdown(): then stops accepting, lets running requests finish (their connections close
    // afterwards), ends event streams, closes idle connections, and returns when every connection is gone
    // or `shutdown_timeout` has passed (remaining connections are closed). Call once, after listen().
    asio::awaitable<void> run();

    // Starts the graceful shutdown. Safe from any thread, any number of times, also before run().
    void shutdown();

    // Open connections (for tests and diagnostics).
    std::size_t connection_count() const;

    struct Impl;

private:
    std::shared_ptr<Impl> impl_;
};

}  // namespace veltrin::net
