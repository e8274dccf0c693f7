#pragma once

// Routes and layers.
//
//   net::Router api;
//   api.get("/health", health);                                  // exact path
//   api.get("/static/:file", serve_file);                        // one-segment parameter: req.param("file")
//   api.post("/api/search", [state](net::Request& req) { return search(state, req); });
//   api.layer(require_key);                                      // wraps the routes above and the
//                                                                // not-found answer of this router
//   net::Router app;
//   app.merge(std::move(console)).merge(std::move(api));         // later groups' not-found answer wins
//   app.layer(logging).layer(cors).limit_body(10 << 20);         // later layers wrap earlier ones
//
// Matching: the request path (not decoded) is compared byte for byte with the registered paths; a
// ":name" segment matches one non-empty segment, whose percent-decoded value req.param("name") returns.
// Exact paths win over parameter paths. A known path asked with a method it has no handler for gets
// 405 (with an Allow header) after the router's layers ran; HEAD is served by the GET handler without
// the body. A path without a route gets the not-found answer: 404 with an empty body unless fallback()
// says otherwise. Registering the same method and path twice throws std::logic_error.
//
// A Router is built once, then handed to the Server, which only reads it; building is not thread-safe.

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "async/awaitable.h"
#include "net/request.h"
#include "net/response.h"

namespace veltrin::net {

// A handler is awaited at once by the connection, so it may keep the Request reference across its own
// co_awaits; a task it spawns must copy what it needs.
using Handler = std::function<asio::awaitable<Response>(Request&)>;

// A layer wraps a handler: it may answer by itself (never calling next) or call next and change the
// response. `next` stays valid while the layer's coroutine runs.
using Layer = std::function<asio::awaitable<Response>(Request&, const Handler& next)>;

class Router {
public:
    Router();
    Router(Router&&) noexcept;
    Router& operator=(Router&&) noexcept;
    ~Router();

    Router& route(Method method, std::string_view path, Handler handler);
    Router& get(std::string_view path, Handler handler) {
        return route(Method::get, path, std::move(handler));
    }
    Router& post(std::string_view path, Handler handler) {
        return route(Method::post, path, std::move(handler));
    }
    Router& put(std::string_view path, Handler handler) {
        return route(Method::put, path, std::move(handler));
    }
    Router& del(std::string_view path, Handler handler) {
        return route(Method::delete_, path, std::move(handler));
    }

    // Wraps every route registered so far (their 405 answers included) and the not-found answer.
    Router& layer(const Layer& layer);
    // Like layer(), with a layer of its own for every route: `make` is called once per route, now, with the
    // route's registered pattern ("/static/:file", never a requested path), and once with "" for the
    // not-found answer.
    Router& layer_per_route(const std::function<Layer(std::string_view pattern)>& make);
    // The answer for paths without a route (replaces the 404, under layers added afterwards).
    Router& fallback(Handler handler);
    // Takes over the other router's routes with their layers. Its not-found answer replaces this one's
    // unless only this one has an explicit fallback().
    Router& merge(Router other);
    // Requests declaring a Content-Length above `bytes` get 413 "length limit exceeded" before any layer
    // runs; a body that turns out longer fails to read (Request::body_error). Applies to the whole server
    // this router is given to. Unset: the server's own limit.
    Router& limit_body(std::size_t bytes);
    std::optional<std::size_t> body_limit() const;

    // Routing for the server (and tests): sets the request's path parameters and returns the handler
    // that answers it (a route's, its 405 answer, or the not-found answer).
    const Handler& resolve(Request& request) const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace veltrin::net
