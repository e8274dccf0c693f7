#include "net/server.h"

#include "net/asio.h"

namespace veltrin::net {

struct Server::Impl {
    Impl(asio::any_io_executor ex, Router r, ServerOptions o)
        : executor(std::move(ex)), router(std::move(r)), options(o) {}
    asio::any_io_executor executor;
    Router router;
    ServerOptions options;
};

Server::Server(asio::any_io_executor executor, Router router, ServerOptions options)
    : impl_(std::make_shared<Impl>(std::move(executor), std::move(router), options)) {}
Server::~Server() = default;

tl::expected<std::uint16_t, boost::system::error_code> Server::listen(std::string_view, std::uint16_t) {
    return tl::unexpected(boost::system::error_code(asio::error::operation_not_supported));
}

asio::awaitable<void> Server::run() { co_return; }

void Server::shutdown() {}

std::size_t Server::connection_count() const { return 0; }

}  // namespace veltrin::net
