#pragma once

// The request layers of the HTTP service: cross-origin policy, request logging and the API-key check.
// (The body-size limit is the router's own.)

#include <memory>

#include "http/app_state.h"
#include "http/request_log.h"
#include "net/router.h"
#include "util/metrics.h"

namespace veltrin::http {

// The CORS layer of the policy decided from AI_CORS_ORIGINS (logs the decision once). Methods GET, POST,
// OPTIONS; request headers content-type, authorization, x-request-id; no credentials.
net::Layer build_cors_layer();

// "请求: {method} {target}" before and "响应: {status} {reason} {secs}s" after the rest of the chain, at
// DEBUG for quiet paths and INFO otherwise; key= values in the target, and the values of `secrets` (when
// given) wherever they are in it, are shown as ***. Every answer is also counted on `counters` (its
// route's, see net::Router::layer_per_route), when given.
net::Layer logging_middleware(metrics::RouteCounters* counters = nullptr,
                              std::shared_ptr<const LogSecrets> secrets = nullptr);

// The API-key check of the API group: answers a bare 401 when the key is missing or wrong, else passes the
// request on. Reads the key under the config read lock, released before the rest of the chain runs. Holds
// the state weakly (see AppRouter).
net::Layer auth_middleware(const SharedState& state);

}  // namespace veltrin::http
