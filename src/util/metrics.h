#pragma once

// The process's counters, read by GET /metrics in the Prometheus text format (version 0.0.4).
//
// Counting sits on every request and every provider call, so it is one relaxed atomic add into a slot
// fixed beforehand: a route's counters are looked up once, when the router is built, never per request.
// Relaxed order is enough: nothing is ordered by a counter, and a scrape that sees one counter a moment
// ahead of another is fine. Every label set is bounded and fixed by the code (route patterns, status
// classes, outcome names, two search modes): no query text, no session id ever becomes a label.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace veltrin::metrics {

// The requests answered on one route, by status class (1xx … 5xx).
class RouteCounters {
public:
    void count(unsigned status) {
        const unsigned index = status >= 100 && status < 600 ? status / 100 - 1 : 4;
        by_class_[index].fetch_add(1, std::memory_order_relaxed);
    }
    std::uint64_t answered(unsigned status_class) const {
        return by_class_[status_class - 1].load(std::memory_order_relaxed);
    }

private:
    std::array<std::atomic<std::uint64_t>, 5> by_class_{};
};

// The counters of the route registered with `pattern` (its pattern, never a requested path; "" for
// requests that matched no route, shown as "unmatched"). The same pattern always gives the same counters,
// which live as long as the process. Takes a lock: call it while building, not per request.
RouteCounters& route(std::string_view pattern);

enum class SearchMode { Direct, Split };

// A search that has started; counted as in flight until it is destroyed, when its duration goes into the
// histogram of its mode.
class SearchTimer {
public:
    SearchTimer();
    ~SearchTimer();
    SearchTimer(const SearchTimer&) = delete;
    SearchTimer& operator=(const SearchTimer&) = delete;
    void set_mode(SearchMode mode) { mode_ = mode; }

private:
    std::chrono::steady_clock::time_point start_;
    SearchMode mode_ = SearchMode::Direct;
};

// How one request to the provider ended: a success, an error after which the call tried again, or the
// last error of a call, by its kind.
enum class ProviderOutcome { Success, Retried, Cancelled, Config, Api, Network, Protocol, Json, Http, Io };
void provider_request(ProviderOutcome outcome);

// One sub-question of a split search has been searched (whatever its result).
void sub_query_run();

// Values that belong to a running server rather than to the process.
struct ServerGauges {
    std::uint64_t open_sse_sessions = 0;
};

// Every metric in the text format, each family with its HELP and TYPE lines.
std::string render(const ServerGauges& gauges);

// The Content-Type of render()'s text.
inline constexpr std::string_view CONTENT_TYPE = "text/plain; version=0.0.4; charset=utf-8";

// The bucket bounds of the search duration histogram, in seconds.
inline constexpr std::array<double, 12> SEARCH_BUCKETS = {0.05, 0.1, 0.25, 0.5, 1,   2.5,
                                                          5,    10,  30,   60,  120, 300};

}  // namespace veltrin::metrics
