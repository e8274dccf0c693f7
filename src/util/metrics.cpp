/*
 * Keeps counts in one registry of relaxed atomics and prints them as text on demand. Writers add
 * to a slot and return; route() and the route part of render() also take a mutex, since they walk
 * the list of routes. A search is measured by a SearchTimer, which raises the in-flight gauge when
 * built and, when destroyed, files the duration under the mode set by then. render() reads the
 * counters one by one, so its output is not a single consistent snapshot.
 */
#include "util/metrics.h"

#include <fmt/format.h>

#include <deque>
#include <mutex>
#include <utility>

namespace veltrin::metrics {
namespace {

using Counter = std::atomic<std::uint64_t>;

void add(Counter& counter, std::uint64_t n = 1) { counter.fetch_add(n, std::memory_order_relaxed); }
std::uint64_t read(const Counter& counter) { return counter.load(std::memory_order_relaxed); }

// Durations are summed in whole microseconds so that an integer atomic is enough. A value above
// the last bound, 300, enters only count and sum_us, and so shows up only under +Inf.
struct Histogram {
    std::array<Counter, SEARCH_BUCKETS.size()> buckets{};  // not cumulative: each counts its own band
    Counter count{0};
    Counter sum_us{0};

    void observe(double seconds) {
        // Stops at the first bound not below the value, as bounds are inclusive: 0.25 lands at
        // index 2, 0.3 at index 3 (bound 0.5).
        std::size_t i = 0;
        while (i < SEARCH_BUCKETS.size() && seconds > SEARCH_BUCKETS[i]) ++i;
        if (i < buckets.size()) add(buckets[i]);
        add(count);
        add(sum_us, static_cast<std::uint64_t>(seconds * 1e6));
    }
};

// Indexed by the numeric value of ProviderOutcome, so the order must match the enum's. An outcome
// added there without a name here would make provider_request() index past the array.
constexpr std::array<std::string_view, 10> OUTCOME_NAMES = {
    "success", "retried", "cancelled", "config", "api", "network", "protocol", "json", "http", "io"};

struct Registry {
    // Guards the list itself, not the counters in it, which are atomic and are counted without the
    // lock.
    std::mutex routes_mutex;
    std::deque<std::pair<std::string, RouteCounters>> routes;  // a deque keeps the addresses
    Histogram direct;
    Histogram split;
    Counter in_flight{0};
    std::array<Counter, OUTCOME_NAMES.size()> provider{};
    Counter sub_queries{0};
    // Taken when the program starts, which is when this registry is built.
    double start_seconds =
        std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
};

Registry& registry() {
    // Built on first use, so a call made during another file's static initialisation still finds
    // it ready.
    static Registry instance;
    return instance;
}
// Built with the program's static data, so the start time is the process's, not the first scrape's.
[[maybe_unused]] const Registry& started = registry();

// Label values are fixed texts of ours; route patterns are the only ones that could hold a quote or a
// backslash, escaped here all the same.
std::string label_value(std::string_view text) {
    std::string out;
    for (const char c : text) {
        if (c == '\\' || c == '"') out += '\\';
        // A raw line feed would end the sample line in the middle of its label, so it is written
        // as a backslash and an n.
        if (c == '\n') {
            out += "\\n";
            continue;
        }
        out += c;
    }
    return out;
}

void family(std::string& out, std::string_view name, std::string_view type, std::string_view help) {
    fmt::format_to(std::back_inserter(out), "# HELP {} {}\n# TYPE {} {}\n", name, help, name, type);
}

// Turns the separate bands into running totals: bands of 2, 0 and 3 print as 2, 2 and 5.
void histogram_lines(std::string& out, std::string_view mode, const Histogram& h) {
    std::uint64_t cumulative = 0;
    for (std::size_t i = 0; i < SEARCH_BUCKETS.size(); ++i) {
        cumulative += read(h.buckets[i]);
        fmt::format_to(std::back_inserter(out),
                       "veltrin_search_duration_seconds_bucket{{mode=\"{}\",le=\"{}\"}} {}\n", mode,
                       SEARCH_BUCKETS[i], cumulative);
    }
    // Read once, so that the +Inf bucket and the count line agree even while searches are
    // finishing.
    const std::uint64_t count = read(h.count);
    fmt::format_to(std::back_inserter(out),
                   "veltrin_search_duration_seconds_bucket{{mode=\"{}\",le=\"+Inf\"}} {}\n"
                   "veltrin_search_duration_seconds_sum{{mode=\"{}\"}} {}\n"
                   "veltrin_search_duration_seconds_count{{mode=\"{}\"}} {}\n",
                   mode, count, mode, static_cast<double>(read(h.sum_us)) / 1e6, mode, count);
}

}  // namespace

RouteCounters& route(std::string_view pattern) {
    Registry& r = registry();
    const std::string label = pattern.empty() ? std::string("unmatched") : std::string(pattern);
    // Lookup and insertion share one lock, so two callers with the same new pattern cannot both
    // add it.
    std::lock_guard lock(r.routes_mutex);
    for (auto& [name, counters] : r.routes) {
        if (name == label) return counters;
    }
    // The pair is constructed in place because the atomics in RouteCounters can be neither copied
    // nor moved.
    return r.routes.emplace_back(std::piecewise_construct, std::forward_as_tuple(label), std::tuple<>{})
        .second;
}

SearchTimer::SearchTimer() : start_(std::chrono::steady_clock::now()) { add(registry().in_flight); }

// The mode is read only here, so set_mode() takes effect at any time before destruction; a search
// never given a mode is filed as direct.
SearchTimer::~SearchTimer() {
    Registry& r = registry();
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start_;
    (mode_ == SearchMode::Split ? r.split : r.direct).observe(elapsed.count());
    // Pairs with the constructor's add. Copying is deleted, so a search is subtracted once and the
    // unsigned gauge does not wrap below zero.
    r.in_flight.fetch_sub(1, std::memory_order_relaxed);
}

void provider_request(ProviderOutcome outcome) {
    add(registry().provider[static_cast<std::size_t>(outcome)]);
}

void sub_query_run() { add(registry().sub_queries); }

std::string render(const ServerGauges& gauges) {
    Registry& r = registry();
    std::string out;
    out.reserve(4096);

    family(out, "veltrin_http_requests_total", "counter",
           "HTTP requests answered, by route pattern and status class.");
    {
        // Keeps route() from extending the deque during this walk.
        std::lock_guard lock(r.routes_mutex);
        for (const auto& [name, counters] : r.routes) {
            for (unsigned c = 1; c <= 5; ++c) {
                fmt::format_to(std::back_inserter(out),
                               "veltrin_http_requests_total{{route=\"{}\",status=\"{}xx\"}} {}\n",
                               label_value(name), c, counters.answered(c));
            }
        }
    }

    family(out, "veltrin_search_duration_seconds", "histogram",
           "Duration of searches, direct or split into sub-questions.");
    histogram_lines(out, "direct", r.direct);
    histogram_lines(out, "split", r.split);

    family(out, "veltrin_searches_in_flight", "gauge", "Searches running now.");
    fmt::format_to(std::back_inserter(out), "veltrin_searches_in_flight {}\n", read(r.in_flight));

    family(out, "veltrin_provider_requests_total", "counter",
           "Requests to the chat-completions provider by outcome: success, retried (failed, then tried "
           "again), cancelled, or the error kind of a call's last attempt.");
    for (std::size_t i = 0; i < OUTCOME_NAMES.size(); ++i) {
        fmt::format_to(std::back_inserter(out), "veltrin_provider_requests_total{{outcome=\"{}\"}} {}\n",
                       OUTCOME_NAMES[i], read(r.provider[i]));
    }

    family(out, "veltrin_sub_queries_total", "counter",
           "Sub-questions of split searches that were searched.");
    fmt::format_to(std::back_inserter(out), "veltrin_sub_queries_total {}\n", read(r.sub_queries));

    family(out, "veltrin_sse_sessions_open", "gauge", "Open MCP SSE sessions.");
    fmt::format_to(std::back_inserter(out), "veltrin_sse_sessions_open {}\n", gauges.open_sse_sessions);

    family(out, "process_start_time_seconds", "gauge",
           "Start time of the process since the Unix epoch in seconds.");
    fmt::format_to(std::back_inserter(out), "process_start_time_seconds {:.3f}\n", r.start_seconds);
    return out;
}

}  // namespace veltrin::metrics
