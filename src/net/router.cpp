/*
 * Maps a request's method and path to the handler that answers it. Registration collects routes in
 * one vector, and two indexes over it serve lookups: a hash map for exact paths and a list of
 * positions for parameter patterns. Layers are applied at build time by replacing each stored
 * handler with a wrapped one, so resolve only picks a handler and the order of building calls
 * decides what wraps what. Each route also carries its own 405 handler, which passes through the
 * same layers.
 */
#include "net/router.h"

#include <stdexcept>
#include <string>
#include <unordered_map>

#include "net/url.h"

namespace veltrin::net {

namespace {

Handler not_found_handler() {
    return [](Request&) -> asio::awaitable<Response> { co_return Response::empty(404); };
}

Handler wrap(const Layer& layer, Handler inner) {
    // The inner handler lives behind a shared pointer, so copies of the returned std::function
    // share it and the reference given to the layer stays valid as long as one copy exists.
    auto next = std::make_shared<const Handler>(std::move(inner));
    return [layer, next](Request& request) { return layer(request, *next); };
}

std::vector<std::string> split_segments(std::string_view path) {
    std::vector<std::string> segments;
    std::size_t start = 0;
    for (;;) {
        const auto slash = path.find('/', start);
        // The leading slash yields an empty first segment: "/static/:file" becomes "", "static",
        // ":file". A trailing slash likewise adds an empty last one. Without a further slash the
        // count is huge and substr clips it to the end.
        segments.emplace_back(path.substr(start, slash - start));
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    return segments;
}

struct StringHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

}  // namespace

struct Router::Impl {
    struct Route {
        std::string pattern;
        std::vector<std::string> segments;  // for parameter routes
        bool has_params = false;
        std::vector<std::pair<Method, Handler>> handlers;
        std::shared_ptr<std::string> allow;  // the Allow header of the 405 answer
        Handler not_allowed;
    };

    std::vector<Route> routes;
    std::unordered_map<std::string, std::size_t, StringHash, std::equal_to<>> exact;
    std::vector<std::size_t> with_params;
    Handler fallback = not_found_handler();
    bool fallback_custom = false;
    std::optional<std::size_t> body_limit;

    // Both indexes hold positions in routes, so this must run after the vector changes and before
    // the next resolve.
    void reindex() {
        exact.clear();
        with_params.clear();
        for (std::size_t i = 0; i < routes.size(); ++i) {
            if (routes[i].has_params) {
                with_params.push_back(i);
            } else {
                exact.emplace(routes[i].pattern, i);
            }
        }
    }

    // Compares the registered text, so "/a/:x" and "/a/:y" count as different patterns.
    Route* find_pattern(std::string_view pattern) {
        for (auto& r : routes) {
            if (r.pattern == pattern) return &r;
        }
        return nullptr;
    }

    static void update_allow(Route& route) {
        std::string allow;
        bool head = false;
        // Looks for an explicit HEAD handler first, whatever its position, so HEAD is not listed
        // twice. GET and POST handlers alone give "GET,HEAD,POST".
        for (const auto& [m, h] : route.handlers) head = head || m == Method::head;
        for (const auto& [m, h] : route.handlers) {
            if (!allow.empty()) allow += ',';
            allow += method_name(m);
            if (m == Method::get && !head) allow += ",HEAD";
        }
        *route.allow = std::move(allow);
    }

    Route& add_route(std::string_view pattern) {
        if (auto* existing = find_pattern(pattern)) return *existing;
        if (pattern.empty() || pattern.front() != '/') {
            throw std::logic_error("route paths begin with '/': " + std::string(pattern));
        }
        Route route;
        route.pattern = std::string(pattern);
        route.segments = split_segments(pattern);
        for (const auto& s : route.segments) {
            if (!s.empty() && s.front() == ':') route.has_params = true;
        }
        route.allow = std::make_shared<std::string>();
        // Shares the string with the route rather than copying it, so methods added later show up
        // in the header even after layers have wrapped this handler.
        route.not_allowed = [allow = route.allow](Request&) -> asio::awaitable<Response> {
            auto r = Response::empty(405);
            r.set_header("Allow", *allow);
            co_return r;
        };
        routes.push_back(std::move(route));
        reindex();
        // The reference points into the vector and is valid only until the next route is added.
        return routes.back();
    }

    static void add_method(Route& route, Method method, Handler handler) {
        for (const auto& [m, h] : route.handlers) {
            if (m == method) {
                throw std::logic_error("route registered twice: " + std::string(method_name(method)) + " " +
                                       route.pattern);
            }
        }
        route.handlers.emplace_back(method, std::move(handler));
        update_allow(route);
    }
};

Router::Router() : impl_(std::make_unique<Impl>()) {}
Router::Router(Router&&) noexcept = default;
Router& Router::operator=(Router&&) noexcept = default;
Router::~Router() = default;

Router& Router::route(Method method, std::string_view path, Handler handler) {
    auto& r = impl_->add_route(path);
    Impl::add_method(r, method, std::move(handler));
    return *this;
}

Router& Router::layer(const Layer& layer) {
    for (auto& r : impl_->routes) {
        // Wrapping what is already stored makes the latest layer the outermost. Routes added
        // afterwards stay outside this layer.
        for (auto& [m, h] : r.handlers) h = wrap(layer, std::move(h));
        r.not_allowed = wrap(layer, std::move(r.not_allowed));
    }
    impl_->fallback = wrap(layer, std::move(impl_->fallback));
    return *this;
}

Router& Router::layer_per_route(const std::function<Layer(std::string_view pattern)>& make) {
    for (auto& r : impl_->routes) {
        // Made once per pattern, then copied into the wrapper of each method and of the 405
        // answer.
        const Layer layer = make(r.pattern);
        for (auto& [m, h] : r.handlers) h = wrap(layer, std::move(h));
        r.not_allowed = wrap(layer, std::move(r.not_allowed));
    }
    impl_->fallback = wrap(make(""), std::move(impl_->fallback));
    return *this;
}

Router& Router::fallback(Handler handler) {
    // Layers already wrapped around the old answer go with it.
    impl_->fallback = std::move(handler);
    impl_->fallback_custom = true;
    return *this;
}

Router& Router::merge(Router other) {
    auto& mine = *impl_;
    auto& theirs = *other.impl_;
    for (auto& route : theirs.routes) {
        if (auto* existing = mine.find_pattern(route.pattern)) {
            // The handlers arrive already wrapped in their own layers. The existing route keeps
            // its 405 handler, whose Allow list grows to include the new methods.
            for (auto& [m, h] : route.handlers) Impl::add_method(*existing, m, std::move(h));
        } else {
            mine.routes.push_back(std::move(route));
        }
    }
    mine.reindex();
    // The incoming answer wins if it is custom or if neither is; only a custom one here against a
    // default there is kept.
    if (theirs.fallback_custom || !mine.fallback_custom) {
        mine.fallback = std::move(theirs.fallback);
        mine.fallback_custom = mine.fallback_custom || theirs.fallback_custom;
    }
    if (theirs.body_limit) mine.body_limit = theirs.body_limit;
    return *this;
}

Router& Router::limit_body(std::size_t bytes) {
    impl_->body_limit = bytes;
    return *this;
}

std::optional<std::size_t> Router::body_limit() const { return impl_->body_limit; }

const Handler& Router::resolve(Request& request) const {
    const auto& impl = *impl_;
    const std::string_view path = request.path();
    const Impl::Route* found = nullptr;
    if (auto it = impl.exact.find(path); it != impl.exact.end()) {
        found = &impl.routes[it->second];
    } else {
        for (const std::size_t index : impl.with_params) {
            const auto& route = impl.routes[index];
            // Compare segment by segment without allocating for routes that do not match.
            std::size_t start = 0;
            std::size_t i = 0;
            bool match = true;
            for (; i < route.segments.size(); ++i) {
                // start moves to size + 1 once the last segment is consumed, so this means the
                // pattern has more segments than the path. A start equal to size is still valid
                // and stands for an empty segment after a trailing slash.
                if (start > path.size()) {
                    match = false;
                    break;
                }
                const auto slash = path.find('/', start);
                const std::string_view segment = path.substr(start, slash - start);
                const auto& pattern = route.segments[i];
                const bool is_param = !pattern.empty() && pattern.front() == ':';
                if (is_param ? segment.empty() : segment != pattern) {
                    match = false;
                    break;
                }
                start = slash == std::string_view::npos ? path.size() + 1 : slash + 1;
            }
            // Also rejects a path with segments left over. For "/static/a.css" (13 characters)
            // start ends at 14 and matches; "/static/a/b" stops at 10 of 11 and does not.
            if (!match || start <= path.size()) continue;
            std::vector<std::pair<std::string_view, std::string>> params;
            start = 0;
            for (const auto& pattern : route.segments) {
                const auto slash = path.find('/', start);
                if (!pattern.empty() && pattern.front() == ':') {
                    // The name is a view into the route's stored segment, so the router must
                    // outlive its use; the decoded value is owned by the request.
                    params.emplace_back(std::string_view(pattern).substr(1),
                                        percent_decode(path.substr(start, slash - start)));
                }
                start = slash + 1;
            }
            request.set_params(std::move(params));
            found = &route;
            break;
        }
    }
    if (!found) return impl.fallback;
    const Method method = request.method();
    const Handler* get = nullptr;
    for (const auto& [m, h] : found->handlers) {
        if (m == method) return h;
        // Only remembered, because an explicit HEAD handler may still follow in the list and takes
        // precedence.
        if (m == Method::get) get = &h;
    }
    if (method == Method::head && get) return *get;
    return found->not_allowed;
}

}  // namespace veltrin::net
