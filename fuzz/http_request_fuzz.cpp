// Feeds arbitrary bytes through the HTTP toolkit's request path (parser, limits, 100-continue, routing,
// layers, JSON extraction, bodies read when and as far as a handler asks, response writing) over Beast's
// in-memory stream. The first byte chooses how many bytes each read returns, so trickled input is covered
// too.
#include <boost/beast/_experimental/test/stream.hpp>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "net/cors.h"
#include "net/detail/connection.h"
#include "net/json_body.h"
#include "util/log.h"

namespace {

using namespace veltrin;

const net::Router& router() {
    static const net::Router r = [] {
        static const auto schema =
            strict_json::Schema::structure("Body", {{"query", strict_json::Schema::string()}});
        net::Router api;
        api.post("/json", [](net::Request& req) -> asio::awaitable<net::Response> {
            auto body = co_await net::json_body(req, *schema);
            if (!body) co_return std::move(body.error());
            co_return net::Response::json(200, body->dump());
        });
        // Bodies are read when a handler asks: with a limit of its own, or not at all (the connection then
        // drops a short body or closes on a long one).
        api.post("/small", [](net::Request& req) -> asio::awaitable<net::Response> {
            co_await req.read_body(16);
            if (req.body_error()) co_return net::Response::text(413, *req.body_error());
            if (req.body().size() > 16) std::abort();
            co_return net::Response::text(200, std::to_string(req.body().size()));
        });
        api.post("/unread", [](net::Request&) -> asio::awaitable<net::Response> {
            co_return net::Response::empty(204);
        });
        api.get("/static/:file", [](net::Request& req) -> asio::awaitable<net::Response> {
            auto res = net::Response::text(200, std::string(req.param("file")));
            res.set_cookie({.name = "c", .value = std::string(req.cookie("c").value_or("")), .path = "/"});
            co_return res;
        });
        api.get("/q", [](net::Request& req) -> asio::awaitable<net::Response> {
            std::string out;
            for (const auto& [k, v] : req.query_params()) out.append(k).append("=").append(v).append(";");
            co_return net::Response::text(200, out);
        });
        api.layer([](net::Request& req, const net::Handler& next) -> asio::awaitable<net::Response> {
            if (req.header("authorization") == std::optional<std::string_view>("no")) {
                co_return net::Response::empty(401);
            }
            co_return co_await next(req);
        });
        net::Router app;
        app.get("/", [](net::Request&) -> asio::awaitable<net::Response> {
            co_return net::Response::redirect("/x");
        });
        app.merge(std::move(api));
        app.layer(net::cors_layer({.origins = {"http://localhost"}}));
        app.limit_body(4096);
        return app;
    }();
    return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const bool quiet = [] {
        log::configure(log::Level::Off, false);
        return true;
    }();
    (void)quiet;
    if (size < 1) return 0;
    const std::size_t read_size = 1 + data[0] % 128;
    const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);

    asio::io_context context;
    beast::test::stream local(context);
    beast::test::stream remote(context);
    local.connect(remote);
    local.read_size(read_size);
    remote.write_some(asio::buffer(input.data(), input.size()));
    remote.close();

    net::ServerOptions options;
    options.header_limit = 2048;
    net::detail::ConnectionControl control;
    const net::Peer peer{"127.0.0.1", 1};
    asio::co_spawn(context, net::detail::serve_connection(local, router(), options, control, peer),
                   asio::detached);
    context.run();
    return 0;
}
