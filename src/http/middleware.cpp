/*
 * Builds layers that wrap the next handler. The CORS policy is fixed when its layer is built,
 * while the logging and key layers look up the secrets and the API key again for each request, so
 * a change applies without rebuilding the routes. Logging acts on both sides of the inner handler;
 * the key check acts only before it and can answer in its place.
 */
#include "http/middleware.h"

#include <chrono>
#include <optional>
#include <string>

#include "http/api_key.h"
#include "http/cors_origins.h"
#include "http/request_log.h"
#include "net/cors.h"
#include "util/log.h"

namespace veltrin::http {

net::Layer build_cors_layer() {
    CorsOrigins decided = cors_origins_from_environment();
    net::CorsPolicy policy;
    policy.any_origin = decided.any;
    policy.origins = std::move(decided.origins);
    policy.methods = {"GET", "POST", "OPTIONS"};
    policy.headers = {"content-type", "authorization", "x-request-id"};
    return net::cors_layer(std::move(policy));
}

// Both pointers may be null: then nothing is counted, or nothing is hidden in the request line.
// `counters` is not owned and must outlive the layer.
net::Layer logging_middleware(metrics::RouteCounters* counters, std::shared_ptr<const LogSecrets> secrets) {
    return [counters, secrets](net::Request& request,
                               const net::Handler& next) -> asio::awaitable<net::Response> {
        const auto start = std::chrono::steady_clock::now();
        // Chosen once, so a request and its response are logged at the same level.
        const log::Level level =
            is_quiet_path(request.method_text(), request.path()) ? log::Level::Debug : log::Level::Info;
        if (log::enabled(level)) {
            static const LogSecrets::Values none;
            // Kept in a local so that the values stay alive while the line is built from them.
            const auto hidden = secrets ? secrets->current() : nullptr;
            log::write(level, request_line(request.method_text(), request.target(), hidden ? *hidden : none));
        }
        auto pending = next(request);
        net::Response response = co_await std::move(pending);
        // Counted whatever the log level, quiet paths included.
        if (counters) counters->count(response.status);
        if (log::enabled(level)) {
            // Seconds as a fraction: 250 ms is passed on as 0.25.
            const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
            log::write(level,
                       response_line(response.status, net::reason_phrase(response.status), elapsed.count()));
        }
        co_return response;
    };
}

net::Layer auth_middleware(const SharedState& state) {
    return [weak = std::weak_ptr<AppState>(state)](
               net::Request& request, const net::Handler& next) -> asio::awaitable<net::Response> {
        const KeyPathClass path_class = classify_key_path(request.path());
        // Exempt paths skip the state altogether, so this layer lets them through even after it is
        // gone.
        if (path_class != KeyPathClass::Exempt) {
            SharedState state = weak.lock();
            if (!state) co_return net::Response::empty(503);
            // Left empty when there is no query, which keeps that case apart from an empty one.
            std::optional<std::string_view> query;
            if (request.has_query()) query = request.query();
            const KeyVerdict verdict = judge_api_key(path_class, request.header("authorization"), query,
                                                     state->settings.current()->config->http_api_key);
            // The message is independent of the verdict, so a request that passes can be logged
            // too.
            if (!verdict.message.empty() && log::enabled(verdict.level))
                log::write(verdict.level, verdict.message);
            if (!verdict.pass) co_return net::Response::empty(401);
        }
        auto pending = next(request);
        net::Response response = co_await std::move(pending);
        co_return response;
    };
}

}  // namespace veltrin::http
