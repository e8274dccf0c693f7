/*
 * Builds a layer that answers OPTIONS requests itself and adds cross-origin headers to the answers
 * of all others. The header lists are joined once, when the layer is made, and each request then
 * reads the same shared, unchanging Prepared. The origin is decided first, because both paths need
 * it.
 */
#include "net/cors.h"

#include <memory>

namespace veltrin::net {

namespace {
std::string join(const std::vector<std::string>& items, std::string_view separator) {
    std::string out;
    for (const auto& item : items) {
        // Tests the text so far, not the position: {"a", "", "b"} gives "a,,b", but {"", "a"}
        // gives just "a".
        if (!out.empty()) out += separator;
        out += item;
    }
    return out;
}

struct Prepared {
    CorsPolicy policy;
    std::string methods;
    std::string headers;
    std::string vary;

    // Nullopt only leaves the header out; the request is still served. With any_origin even a
    // request without an Origin header gets "*".
    std::optional<std::string> allow_origin(const Request& request) const {
        if (policy.any_origin) return std::string("*");
        const auto origin = request.header("origin");
        if (!origin) return std::nullopt;
        for (const auto& allowed : policy.origins) {
            if (allowed == *origin) return allowed;
        }
        return std::nullopt;
    }
};
}  // namespace

Layer cors_layer(CorsPolicy policy) {
    auto prepared = std::make_shared<Prepared>();
    prepared->methods = join(policy.methods, ",");
    prepared->headers = join(policy.headers, ",");
    prepared->vary = join(policy.vary, ", ");
    // Must follow the joins, which read the lists this move takes away.
    prepared->policy = std::move(policy);
    return [prepared](Request& request, const Handler& next) -> asio::awaitable<Response> {
        const auto origin = prepared->allow_origin(request);
        if (request.method() == Method::options) {
            Response preflight = Response::empty(200);
            if (origin) preflight.add_header("Access-Control-Allow-Origin", *origin);
            if (!prepared->methods.empty())
                preflight.add_header("Access-Control-Allow-Methods", prepared->methods);
            if (!prepared->headers.empty())
                preflight.add_header("Access-Control-Allow-Headers", prepared->headers);
            if (!prepared->vary.empty()) preflight.add_header("Vary", prepared->vary);
            co_return preflight;
        }
        Response response = co_await next(request);
        if (origin) response.set_header("Access-Control-Allow-Origin", *origin);
        if (!prepared->vary.empty()) response.add_header("Vary", prepared->vary);
        co_return response;
    };
}

}  // namespace veltrin::net
