#include "net/server.h"

#include <atomic>
#include <mutex>
#include <string>
#include <unordered_map>

#include "net/beast.h"
#include "net/detail/connection.h"
#include "util/log.h"
#include "util/log_throttle.h"

namespace veltrin::net {
namespace {

// A listener on "::" takes IPv4 clients too, and the kernel reports them as ::ffff:a.b.c.d. Every rule
// that looks at a client (trusted proxies, loopback, sign-in limits) must see one address one way, so the
// mapped form never leaves the accept.
std::string peer_address_text(const asio::ip::address& address) {
    if (address.is_v6() && address.to_v6().is_v4_mapped())
        return asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6()).to_string();
    return address.to_string();
}

}  // namespace

struct Server::Impl : std::enable_shared_from_this<Server::Impl> {
    Impl(asio::any_io_executor ex, Router r, ServerOptions o)
        : executor(std::move(ex)), acceptor(executor), router(std::move(r)), options(std::move(o)) {}

    struct Connection {
        asio::any_io_executor executor;  // the socket's, which is the server's
        beast::tcp_stream stream;
        detail::ConnectionControl control;
        Peer peer;
        Connection(asio::ip::tcp::socket socket, const std::atomic<bool>& server_stopping)
            : executor(socket.get_executor()), stream(std::move(socket)) {
            control.server_stopping = &server_stopping;
        }
    };

    asio::any_io_executor executor;  // runs one handler at a time
    asio::ip::tcp::acceptor acceptor;
    Router router;
    ServerOptions options;
    std::atomic<bool> stopping{false};
    mutable std::mutex mutex;
    std::unordered_map<Connection*, std::shared_ptr<Connection>> connections;

    std::size_t count() const {
        std::lock_guard lock(mutex);
        return connections.size();
    }

    // On the connection's executor: an idle connection closes now, a stream ends, a busy request finishes
    // and then closes.
    static void stop_connection(const std::shared_ptr<Connection>& c, bool force) {
        asio::post(c->executor, [c, force] {
            c->control.stopping = true;
            if (c->control.stream) c->control.stream->close();
            if (force || c->control.idle) c->stream.cancel();
            if (force) {
                beast::error_code ignored;
                c->stream.socket().close(ignored);
            }
        });
    }

    void begin_shutdown() {
        if (stopping.exchange(true)) return;
        auto self = shared_from_this();
        // The listener is closed before any connection is told to stop, so a client that sees its stream
        // end can rely on new connections being refused from then on.
        asio::post(executor, [self] {
            beast::error_code ignored;
            self->acceptor.close(ignored);
            std::vector<std::shared_ptr<Connection>> all;
            {
                std::lock_guard lock(self->mutex);
                for (auto& [p, c] : self->connections) all.push_back(c);
            }
            for (auto& c : all) self->stop_connection(c, false);
        });
    }

    asio::awaitable<void> serve(std::shared_ptr<Connection> c) {
        co_await detail::serve_connection(c->stream, router, options, c->control, c->peer);
    }

    void start(asio::ip::tcp::socket socket) {
        auto connection = std::make_shared<Connection>(std::move(socket), stopping);
        beast::error_code ec;
        const auto remote = connection->stream.socket().remote_endpoint(ec);
        if (!ec) connection->peer = Peer{peer_address_text(remote.address()), remote.port()};
        {
            std::lock_guard lock(mutex);
            connections.emplace(connection.get(), connection);
        }
        // A shutdown that began while this connection was being accepted must reach it too.
        if (stopping.load()) stop_connection(connection, false);
        auto self = shared_from_this();
        asio::co_spawn(connection->executor, serve(connection),
                       [self, connection](const std::exception_ptr& e) {
                           if (e) {
                               try {
                                   std::rethrow_exception(e);
                               } catch (const std::exception& ex) {
                                   log::error("HTTP connection failed: {}", ex.what());
                               }
                           }
                           std::lock_guard lock(self->mutex);
                           self->connections.erase(connection.get());
                       });
    }

    asio::awaitable<void> run() {
        auto self = shared_from_this();
        co_await asio::dispatch(executor, asio::use_awaitable);
        // Out of descriptors, accept fails at every retry until connections end: one line, then a count at
        // most once a second, rather than a line per retry.
        LogThrottle accept_failures(std::chrono::seconds(1));
        std::string accept_error;
        const auto report_accept_failures = [&accept_error](std::uint64_t more) {
            if (more == 0) {
                log::warn("HTTP accept failed: {}", accept_error);
            } else {
                log::warn("HTTP accept failed {} more times: {}", more, accept_error);
            }
        };
        while (!stopping.load() && acceptor.is_open()) {
            auto [ec, socket] = co_await acceptor.async_accept(executor, asio::as_tuple(asio::use_awaitable));
            if (ec) {
                if (stopping.load() || !acceptor.is_open()) break;
                // Out of descriptors and the like: keep serving the connections there are.
                accept_error = ec.message();
                if (auto report = accept_failures.occurred(LogThrottle::Clock::now())) {
                    report_accept_failures(*report);
                }
                asio::steady_timer pause(executor, std::chrono::milliseconds(50));
                co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
                continue;
            }
            if (accept_failures.has_unreported()) {
                if (auto report = accept_failures.report_due(LogThrottle::Clock::now())) {
                    report_accept_failures(*report);
                }
            }
            beast::error_code ignored;
            socket.set_option(asio::ip::tcp::no_delay(true), ignored);
            start(std::move(socket));
        }
        if (accept_failures.has_unreported()) report_accept_failures(accept_failures.take_unreported());
        // Drain: wait for the connections to finish, then close what is left.
        const auto deadline = std::chrono::steady_clock::now() + options.shutdown_timeout;
        asio::steady_timer tick(executor);
        bool forced = false;
        while (count() > 0) {
            if (!forced && std::chrono::steady_clock::now() >= deadline) {
                forced = true;
                std::vector<std::shared_ptr<Connection>> all;
                {
                    std::lock_guard lock(mutex);
                    for (auto& [p, c] : connections) all.push_back(c);
                }
                for (auto& c : all) stop_connection(c, true);
                // A handler that does not end on its own would hold the drain forever: give the closed
                // connections a moment, then return regardless.
                tick.expires_after(std::chrono::milliseconds(100));
                co_await tick.async_wait(asio::as_tuple(asio::use_awaitable));
                break;
            }
            tick.expires_after(std::chrono::milliseconds(2));
            co_await tick.async_wait(asio::as_tuple(asio::use_awaitable));
        }
    }
};

Server::Server(asio::any_io_executor executor, Router router, ServerOptions options)
    : impl_(std::make_shared<Impl>(std::move(executor), std::move(router), std::move(options))) {}

Server::~Server() {
    if (impl_) impl_->begin_shutdown();
}

tl::expected<std::uint16_t, boost::system::error_code> Server::listen(std::string_view address,
                                                                      std::uint16_t port) {
    boost::system::error_code ec;
    const auto ip = asio::ip::make_address(address, ec);
    if (ec) return tl::unexpected(ec);
    const asio::ip::tcp::endpoint endpoint(ip, port);
    auto& acceptor = impl_->acceptor;
    acceptor.open(endpoint.protocol(), ec);
    if (ec) return tl::unexpected(ec);
    acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    // "::" means every interface, IPv4 included, whatever the system's default for IPv6 sockets is.
    if (!ec && ip.is_v6() && ip.is_unspecified()) acceptor.set_option(asio::ip::v6_only(false), ec);
    if (!ec) acceptor.bind(endpoint, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
        boost::system::error_code ignored;
        acceptor.close(ignored);
        return tl::unexpected(ec);
    }
    return acceptor.local_endpoint().port();
}

asio::awaitable<void> Server::run() {
    auto impl = impl_;
    co_await impl->run();
}

void Server::shutdown() { impl_->begin_shutdown(); }

std::size_t Server::connection_count() const { return impl_->count(); }

}  // namespace veltrin::net
