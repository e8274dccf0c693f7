#include "http/handlers.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>

#include "http/api_error.h"
#include "http/query_check.h"
#include "net/json_body.h"
#include "net/sse.h"
#include "util/json_text.h"
#include "util/log.h"
#include "util/metrics.h"
#include "util/strict_json.h"
#include "util/time_format.h"
#include "util/utf8.h"
#include "veltrin/build_info.h"

namespace veltrin::http {
namespace {

using Clock = std::chrono::steady_clock;

// Capacity of a stream's event channel: a slow client makes the search wait rather than grow memory.
constexpr std::size_t STREAM_CAPACITY = 100;

const strict_json::Schema& search_request_schema() {
    using strict_json::Presence;
    using strict_json::Schema;
    static const auto schema =
        Schema::structure("SearchRequest", {{"query", Schema::string(), Presence::Required}});
    return *schema;
}

std::uint64_t whole_ms_since(Clock::time_point start) {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

std::string utc_now() { return rfc3339_utc(std::chrono::system_clock::now()); }

net::Response refuse(const QueryRefusal& refusal) {
    log::warn("{}", refusal.warning);
    return ApiError::invalid_request(refusal.message).to_response();
}

// Event data: a sorted object, so its keys come out in ascending byte order.
ProgressEvent event(std::string name, const nlohmann::json& data) {
    return ProgressEvent{std::move(name), json_text::compact(data)};
}

// Sends "start", runs the search with progress into the same channel, then "result" and "complete" or
// "error". Failed sends (the client has gone) are ignored: the search runs to its end regardless.
asio::awaitable<void> produce(std::string query, std::shared_ptr<const SearchEngine> engine,
                              std::string model, ProgressSender events) {
    auto starting = events.send(event("start", {{"query", query}}));
    (void)co_await std::move(starting);

    const auto start = Clock::now();
    auto searching = engine->search_with_progress(query, events);
    Result<std::string> found = co_await std::move(searching);
    if (found) {
        auto result = events.send(event("result", {{"content", std::move(*found)}, {"index", 0}}));
        (void)co_await std::move(result);
        auto complete = events.send(event("complete", {{"duration_ms", whole_ms_since(start)},
                                                       {"model", model},
                                                       {"timestamp", utc_now()},
                                                       {"total", 1}}));
        (void)co_await std::move(complete);
    } else {
        const std::string text = found.error().display();
        log::error("SSE 搜索失败: {}", text);
        auto failed = events.send(event("error", {{"code", "SEARCH_ERROR"}, {"message", text}}));
        (void)co_await std::move(failed);
    }
}

// A "ping" at once and then one per period, until the client's stream is gone.
asio::awaitable<void> tick(ProgressSender events, std::chrono::milliseconds period) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    auto due = Clock::now();
    for (;;) {
        auto pinging = events.send(event("ping", {{"timestamp", utc_now()}}));
        const bool delivered = co_await std::move(pinging);
        if (!delivered) co_return;
        due += period;
        timer.expires_at(due);
        co_await timer.async_wait(asio::use_awaitable);
    }
}

// http_sse_heartbeat as a timer period: 0 would make the ticker spin, so it counts as one second; the
// longest period is a day, which keeps the arithmetic far from overflow.
std::chrono::milliseconds ping_period(std::uint64_t heartbeat, std::chrono::milliseconds unit) {
    constexpr std::uint64_t LONGEST = 24 * 60 * 60;
    const std::uint64_t seconds = heartbeat == 0 ? 1 : std::min(heartbeat, LONGEST);
    return static_cast<std::chrono::milliseconds::rep>(seconds) * unit;
}

}  // namespace

asio::awaitable<net::Response> health_check(SharedState state, net::Request&) {
    const auto uptime =
        std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - state->start_time).count();
    nlohmann::ordered_json body = nlohmann::ordered_json::object();
    body["status"] = "healthy";
    body["service"] = "veltrin-server";
    body["version"] = build_info::VERSION;
    body["uptime_seconds"] = static_cast<std::uint64_t>(uptime);
    co_return net::Response::json(200, json_text::compact(body));
}

asio::awaitable<net::Response> search_handler(SharedState state, net::Request& request) {
    auto body = co_await net::json_body(request, search_request_schema());
    if (!body) co_return std::move(body.error());
    const std::string query = (*body)["query"].get<std::string>();
    const std::string_view trimmed = utf8::trim(query);
    if (auto refusal = check_query_not_empty(trimmed)) co_return refuse(*refusal);

    // Taken once: a reload while the search runs changes neither the engine nor the reported model.
    const std::shared_ptr<const Settings> settings = state->settings.current();
    const SharedConfig& config = settings->config;
    if (auto refusal = check_query_content(trimmed, config->max_query_length)) co_return refuse(*refusal);

    const auto start = Clock::now();
    auto searching = settings->client->search_with(std::string(trimmed), SearchOptions{});
    Result<SearchAnswer> found = co_await std::move(searching);
    if (!found) {
        const std::string text = found.error().display();
        log::error("搜索失败: {}", text);
        co_return ApiError::search_failed(text).to_response();
    }
    const std::uint64_t duration_ms = whole_ms_since(start);
    log::debug("搜索完成: {} ms", duration_ms);

    // Written straight into one string rather than built as a tree first: with the chat request's body
    // (written the same way), 13 % of the server's instructions per REST search (bench/README.md).
    std::string answer;
    answer.reserve(found->text.size() + query.size() + config->search_model_id.size() + 128);
    answer += R"({"result":)";
    json_text::append_string(answer, found->text);
    answer += R"(,"query":)";
    json_text::append_string(answer, query);
    answer += R"(,"duration_ms":)";
    json_text::append_number(answer, duration_ms);
    answer += R"(,"model":)";
    json_text::append_string(answer, config->search_model_id);
    answer += R"(,"timestamp":)";
    json_text::append_string(answer, utc_now());
    if (config->max_query_plan >= 2) {
        answer += R"(,"sub_queries":)";
        json_text::append_number(answer, config->max_query_plan);
    }
    // Only when the provider named any: an answer without them is as it always was.
    if (!found->sources.empty()) {
        answer += R"(,"sources":[)";
        for (std::size_t i = 0; i < found->sources.size(); ++i) {
            if (i > 0) answer += ',';
            answer += R"({"title":)";
            json_text::append_string(answer, found->sources[i].title);
            answer += R"(,"url":)";
            json_text::append_string(answer, found->sources[i].url);
            answer += '}';
        }
        answer += ']';
    }
    answer += '}';
    co_return net::Response::json(200, std::move(answer));
}

asio::awaitable<net::Response> search_stream_handler(SharedState state, net::Request& request) {
    auto body = co_await net::json_body(request, search_request_schema());
    if (!body) co_return std::move(body.error());
    const std::string query = (*body)["query"].get<std::string>();
    std::string trimmed(utf8::trim(query));
    if (auto refusal = check_query_not_empty(trimmed)) co_return refuse(*refusal);

    const std::shared_ptr<const Settings> settings = state->settings.current();
    const SharedConfig& config = settings->config;
    if (auto refusal = check_query_content(trimmed, config->max_query_length)) co_return refuse(*refusal);

    std::shared_ptr<const SearchEngine> engine = settings->client;
    std::string model = config->search_model_id;
    const auto period = ping_period(config->http_sse_heartbeat, state->options.heartbeat_unit);

    auto [sender, receiver] = make_progress_channel(STREAM_CAPACITY);
    // Background tasks log an escaped exception instead of ending the process.
    const auto on_end = [](const std::exception_ptr& failure) { log::task_failure("后台任务", failure); };
    asio::co_spawn(state->executor, tick(sender, period), on_end);
    asio::co_spawn(state->executor,
                   produce(std::move(trimmed), std::move(engine), std::move(model), std::move(sender)),
                   on_end);

    auto to_event = [](ProgressEvent e) {
        return net::SseEvent::named(std::move(e.event), std::move(e.data));
    };
    // The pings take the place of keep-alive comments.
    net::SseOptions options;
    options.keep_alive = std::nullopt;
    co_return net::sse_response(std::move(receiver), std::move(to_event), std::move(options));
}

}  // namespace veltrin::http

namespace veltrin::http {

asio::awaitable<net::Response> metrics_handler(SharedState state, net::Request& /*request*/) {
    metrics::ServerGauges gauges;
    gauges.open_sse_sessions = state->sse_connections->count.load(std::memory_order_relaxed);
    co_return net::Response::with_type(200, metrics::CONTENT_TYPE, metrics::render(gauges));
}

}  // namespace veltrin::http
