#pragma once

// The REST search API and the health check.

#include "http/app_state.h"
#include "net/request.h"
#include "net/response.h"

namespace veltrin::http {

// GET /health: 200 {"status":"healthy","service":"veltrin-server","version":…,"uptime_seconds":…}.
asio::awaitable<net::Response> health_check(SharedState state, net::Request& request);

// POST /api/search {"query": …}: 200 with the result document, 400 for a refused query, 500 when the
// search fails. Holds the config and client read locks for the whole search.
asio::awaitable<net::Response> search_handler(SharedState state, net::Request& request);

// POST /api/search/stream {"query": …}: 200 with an event stream (start, the engine's split_complete and
// progress, result and complete, or error; ping at once and every http_sse_heartbeat seconds until the
// client leaves), or the error document for a refused query. No lock is held while the search runs.
asio::awaitable<net::Response> search_stream_handler(SharedState state, net::Request& request);

// GET /metrics: the process's counters and this server's gauges in the Prometheus text format.
asio::awaitable<net::Response> metrics_handler(SharedState state, net::Request& request);

}  // namespace veltrin::http
