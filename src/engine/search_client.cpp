#include "engine/search_client.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <utility>

#include "engine/chat_request.h"
#include "engine/connection_budget.h"
#include "engine/content_filter.h"
#include "engine/curl_pool.h"
#include "engine/planner_parse.h"
#include "engine/stream_reader.h"
#include "util/debug_string.h"
#include "util/log.h"
#include "util/metrics.h"
#include "util/time_format.h"
#include "util/utf8.h"

namespace veltrin {

namespace {

using Clock = std::chrono::steady_clock;

bool is_success(long status) { return status >= 200 && status <= 299; }

std::uint64_t whole_ms_since(Clock::time_point start) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

std::uint64_t timeout_ms(std::uint64_t seconds) {
    constexpr std::uint64_t limit = static_cast<std::uint64_t>(LONG_MAX) / 1000;
    return std::min(seconds, limit) * 1000;
}

// State shared by the sub-query tasks of one multi-dimensional search.
struct FanOut {
    Clock::time_point start;
    std::uint64_t total = 0;
    std::atomic<std::uint64_t> completed{0};
    std::atomic<std::uint64_t> failed{0};
    // One slot per sub-query, written by its own task only and read once all have ended.
    std::vector<std::vector<Source>> sources;
    std::shared_ptr<SearchListener> listener;
    std::stop_token stop;
};

// One sub-query. Spawned, so everything is taken by value: it may outlive the search that started it. Its
// answer comes back with its sources listed at its end.
asio::awaitable<Result<std::string>> run_sub_query(std::size_t index, std::string sub_query,
                                                   SearchClient client, std::shared_ptr<FanOut> fan,
                                                   std::optional<ProgressSender> progress) {
    const auto started = Clock::now();
    const std::uint32_t retries = client.config().search_retry_count;
    std::string text;
    if (sub_query.size() >= SUB_QUERY_MARKER.size() && sub_query.starts_with(SUB_QUERY_MARKER)) {
        text = detail::strip_sub_query_marker(sub_query);
        log::info("子查询 {}: {}", index, text);
    } else {
        text = sub_query;
        log::info("直接搜索: {}", sub_query);
    }
    // Coroutine calls whose arguments are temporaries are made first and awaited afterwards: g++ 12 destroys
    // such temporaries twice when they share the full-expression with co_await.
    auto call = client.chat(std::move(text), std::nullopt, retries, fan->stop);
    Result<ChatAnswer> outcome = co_await std::move(call);
    metrics::sub_query_run();

    const std::uint64_t completed = fan->completed.fetch_add(1) + 1;
    if (!outcome) fan->failed.fetch_add(1);
    // A stopped search reports nothing more: its caller has stopped listening.
    if (fan->listener && !fan->stop.stop_requested())
        fan->listener->sub_query_finished(index, outcome.has_value());
    if (progress) {
        const std::uint64_t failed = fan->failed.load();
        ProgressEvent event = progress_event(completed, whole_ms_since(fan->start), failed, fan->total);
        auto sending = progress->send(std::move(event));
        const bool accepted = co_await std::move(sending);
        (void)accepted;  // a receiver that has gone away does not stop the search
    }
    log::info("子查询 {} 完成，耗时 {:.2f}s", index, seconds_since(started));
    if (!outcome) co_return tl::unexpected(std::move(outcome.error()));
    fan->sources[index - 1] = outcome->sources.items();
    co_return with_sources(std::move(outcome->text), fan->sources[index - 1]);
}

metrics::ProviderOutcome failure_outcome(const SearchError& error) {
    switch (error.kind()) {
        case SearchError::Kind::Config:
            return metrics::ProviderOutcome::Config;
        case SearchError::Kind::Api:
            return metrics::ProviderOutcome::Api;
        case SearchError::Kind::Network:
            return metrics::ProviderOutcome::Network;
        case SearchError::Kind::Protocol:
            return metrics::ProviderOutcome::Protocol;
        case SearchError::Kind::Json:
            return metrics::ProviderOutcome::Json;
        case SearchError::Kind::Http:
            return metrics::ProviderOutcome::Http;
        case SearchError::Kind::Io:
            return metrics::ProviderOutcome::Io;
    }
    return metrics::ProviderOutcome::Network;
}

Result<SearchAnswer> as_search_answer(Result<ChatAnswer> chat) {
    if (!chat) return tl::unexpected(std::move(chat.error()));
    SearchAnswer answer;
    answer.sources = chat->sources.items();
    answer.text = with_sources(std::move(chat->text), answer.sources);
    return answer;
}

}  // namespace

namespace detail {

std::string strip_sub_query_marker(std::string_view query) {
    while (query.starts_with(SUB_QUERY_MARKER)) query.remove_prefix(SUB_QUERY_MARKER.size());
    return std::string(utf8::trim(query));
}

SubQueryJoin sub_query_join(const asio::any_io_executor& executor, std::size_t count) {
    return SubQueryJoin(executor, count, [](const std::string& reason) -> Result<std::string> {
        return tl::unexpected(SearchError::network("任务执行失败: " + reason, "请重试"));
    });
}

}  // namespace detail

ClientOptions ClientOptions::on_loops(std::vector<asio::any_io_executor> loops) {
    ClientOptions options;
    options.loops = std::move(loops);
    options.connections = detail::ConnectionBudget::from_open_file_limit();
    return options;
}

Result<SearchClient> SearchClient::create(const Config& config, ClientOptions options) {
    return SearchClient(std::make_shared<const Config>(config),
                        std::make_shared<const ClientOptions>(std::move(options)));
}

asio::awaitable<Result<ChatAnswer>> SearchClient::attempt(const std::string& user_message,
                                                          const std::optional<ChatOverride>& override_with,
                                                          const std::stop_token& stop) const {
    if (stop.stop_requested()) co_return tl::unexpected(search_cancelled());
    const Config& cfg = *config_;
    std::string system_content;
    std::string model_id;
    if (override_with) {
        system_content = override_with->system_prompt;
        model_id = override_with->model;
    } else {
        // A fresh timestamp for every attempt.
        system_content =
            render_system_prompt(cfg.system_prompt, local_time_for_prompt(std::chrono::system_clock::now()));
        model_id = cfg.search_model_id;
    }

    detail::HttpRequest request;
    request.url = build_chat_url(cfg.api_url);
    request.headers = {"Authorization: Bearer " + cfg.api_key, "Content-Type: application/json",
                       // No "Expect: 100-continue" round trip before larger bodies.
                       "Expect:"};
    request.body = build_chat_request_body(model_id, system_content, user_message, cfg.stream);
    request.timeout_ms = timeout_ms(cfg.timeout);

    auto executor = co_await asio::this_coro::executor;
    // The pool of the runtime the request runs on starts with its first request rather than with the
    // client: loading libcurl is most of what a process start costs, and a stdio session that only lists
    // tools, or a server that has not searched yet, never needs it. A pool that cannot be built fails that
    // request (and the next ones) with the Http error, which the retry policy treats like any other.
    detail::PoolOptions pool_options;
    pool_options.pools = std::max<std::size_t>(1, options_->loops.size());
    pool_options.connections = options_->connections;
    auto pool = detail::CurlPool::of(executor, pool_options);
    if (!pool) co_return tl::unexpected(pool.error());
    auto started = (*pool)->start(std::move(request), executor);
    if (!started) co_return tl::unexpected(started.error());
    detail::Transfer transfer = std::move(*started);
    // A stop takes the transfer out of the pool at once, wherever it is; the loop below then sees its end.
    std::stop_callback abort_on_stop(stop, [&transfer] { transfer.abort(); });

    // Bodies kept whole (error bodies, non-streamed answers) are bounded like streamed ones.
    const std::uint64_t body_limit = cfg.max_buffer_size;
    std::optional<StreamReader> reader;
    std::string body;
    long status = 0;
    bool have_status = false;
    std::string content_type;
    for (;;) {
        detail::TransferEvent event = co_await transfer.next();
        if (event.kind == detail::TransferEvent::Kind::Data) {
            if (!have_status) {
                status = event.status;
                have_status = true;
                if (is_success(status) && cfg.stream) reader.emplace(cfg.max_buffer_size);
            }
            if (reader) {
                auto fed = reader->feed(event.data);
                // Returning drops the transfer, which cancels it.
                if (!fed) co_return tl::unexpected(fed.error());
            } else if (body.size() + event.data.size() > body_limit) {
                if (!is_success(status)) co_return tl::unexpected(error_from_status(status, {}, false));
                co_return tl::unexpected(SearchError::protocol(
                    fmt::format("响应内容过大，超过 {} MB 限制", body_limit / 1048576)));
            } else {
                body += event.data;
            }
            continue;
        }

        if (!have_status) status = event.status;
        if (event.curl_code != 0) {
            // A reply that already failed by its final status stays an Api error; its body just could not
            // be read. An interim (1xx) status is no answer: the exchange failed in transport.
            if (status >= 200 && !is_success(status))
                co_return tl::unexpected(error_from_status(status, {}, false));
            co_return tl::unexpected(SearchError::http(event.error, event.curl_code));
        }
        content_type = std::move(event.content_type);
        break;
    }

    if (!is_success(status)) co_return tl::unexpected(error_from_status(status, body, true, content_type));
    ChatAnswer answer;
    if (cfg.stream) {
        if (!reader) reader.emplace(cfg.max_buffer_size);
        answer.text = reader->finish();
        answer.sources = reader->sources();
    } else {
        auto decoded = read_json_response(body);
        if (!decoded) co_return tl::unexpected(decoded.error());
        answer.text = std::move(*decoded);
        if (may_carry_sources(body)) answer.sources.add_from(body);
    }
    if (cfg.filter_thinking) answer.text = filter_thinking_content(answer.text);
    co_return answer;
}

asio::awaitable<Result<ChatAnswer>> SearchClient::chat(std::string user_message,
                                                       std::optional<ChatOverride> override_with,
                                                       std::uint32_t max_retries,
                                                       std::stop_token stop) const {
    auto executor = co_await asio::this_coro::executor;
    for (std::uint32_t number = 0;; ++number) {
        Result<ChatAnswer> outcome = co_await attempt(user_message, override_with, stop);
        // An attempt cut short by a stop failed for that reason alone: no retry, no warning.
        if (stop.stop_requested()) {
            metrics::provider_request(metrics::ProviderOutcome::Cancelled);
            co_return tl::unexpected(search_cancelled());
        }
        if (outcome) {
            metrics::provider_request(metrics::ProviderOutcome::Success);
            co_return outcome;
        }
        if (number >= max_retries) {
            metrics::provider_request(failure_outcome(outcome.error()));
            co_return outcome;
        }
        metrics::provider_request(metrics::ProviderOutcome::Retried);
        const SearchError& error = outcome.error();
        if (is_retry_log_status(error)) {
            log::warn("请求失败 (HTTP {}), 重试 {}/{}", error.code(), number + 1, max_retries);
        } else {
            log::warn("请求失败, 重试 {}/{}", number + 1, max_retries);
        }
        // The timer is shared with the stop's wake-up, which may run after this frame has moved on.
        auto pause = std::make_shared<asio::steady_timer>(executor, options_->retry_pause);
        std::stop_callback wake_on_stop(
            stop, [pause] { asio::post(pause->get_executor(), [pause] { pause->cancel(); }); });
        if (stop.stop_requested()) co_return tl::unexpected(search_cancelled());
        auto [ec] = co_await pause->async_wait(asio::as_tuple(asio::use_awaitable));
        (void)ec;
    }
}

asio::awaitable<Result<std::string>> SearchClient::send_chat_request(
    std::string user_message, std::optional<ChatOverride> override_with, std::uint32_t max_retries) const {
    auto call = chat(std::move(user_message), std::move(override_with), max_retries);
    Result<ChatAnswer> answer = co_await std::move(call);
    if (!answer) co_return tl::unexpected(std::move(answer.error()));
    co_return std::move(answer->text);
}

asio::awaitable<Result<std::vector<std::string>>> SearchClient::split_query(std::string query,
                                                                            std::uint32_t n,
                                                                            std::stop_token stop) const {
    const Config& cfg = *config_;
    std::string message = build_split_message(query, n);
    std::string model;
    if (cfg.analysis_model_id) {
        model = *cfg.analysis_model_id;
        log::debug("使用分析模型拆分查询: {}", model);
    } else {
        model = cfg.search_model_id;
        log::debug("使用默认模型拆分查询: {}", model);
    }
    std::optional<ChatOverride> split{ChatOverride{cfg.split_prompt, std::move(model)}};
    auto call = chat(std::move(message), std::move(split), cfg.analysis_retry_count, std::move(stop));
    Result<ChatAnswer> raw = co_await std::move(call);
    if (!raw) co_return tl::unexpected(raw.error());
    co_return parse_split_answer(raw->text, n);
}

asio::awaitable<Result<SearchAnswer>> SearchClient::search_with(std::string query,
                                                                SearchOptions options) const {
    const Config& cfg = *config_;
    const std::stop_token stop = options.stop;
    metrics::SearchTimer timer;

    if (query.size() >= SUB_QUERY_MARKER.size() && query.starts_with(SUB_QUERY_MARKER)) {
        std::string text = detail::strip_sub_query_marker(query);
        log::info("子查询直接搜索: {}", text);
        auto call = chat(std::move(text), std::nullopt, cfg.search_retry_count, stop);
        Result<ChatAnswer> direct = co_await std::move(call);
        co_return as_search_answer(std::move(direct));
    }
    if (cfg.max_query_plan <= 1) {
        log::info("直接搜索: {}", query);
        auto call = chat(std::move(query), std::nullopt, cfg.search_retry_count, stop);
        Result<ChatAnswer> direct = co_await std::move(call);
        co_return as_search_answer(std::move(direct));
    }

    const std::uint32_t n = cfg.max_query_plan;
    timer.set_mode(metrics::SearchMode::Split);
    log::info("多维度搜索: 并发执行 {} 个子查询", n);
    const auto split_started = Clock::now();
    auto splitting = split_query(query, n, stop);
    Result<std::vector<std::string>> split = co_await std::move(splitting);
    if (!split) co_return tl::unexpected(split.error());
    if (stop.stop_requested()) co_return tl::unexpected(search_cancelled());
    const std::vector<std::string> sub_queries = std::move(*split);
    log::info("拆分完成: {}", debug_list(sub_queries));

    if (options.listener) options.listener->planned(sub_queries.size());
    std::optional<ProgressSender> progress = std::move(options.progress);
    if (progress) {
        ProgressEvent event =
            split_complete_event(sub_queries.size(), whole_ms_since(split_started), sub_queries);
        auto sending = progress->send(std::move(event));
        const bool accepted = co_await std::move(sending);
        (void)accepted;  // a receiver that has gone away does not stop the search
    }

    const std::size_t count = sub_queries.size();
    log::debug("开始并发执行 {} 个子查询", count);
    auto fan = std::make_shared<FanOut>();
    fan->start = Clock::now();
    fan->total = count;
    fan->sources.resize(count);
    fan->listener = std::move(options.listener);
    fan->stop = stop;

    auto executor = co_await asio::this_coro::executor;
    // Dealt out over the runtime's loops, each with its own connection pool: the answers are parsed and
    // the transfers driven on every core. A loop is handed its tasks a few dozen at a time: a hand-over
    // wakes its thread and contends for its queue, once per task had cost more than the task's own start.
    std::vector<asio::any_io_executor> loops = options_->loops;
    if (loops.empty()) loops.push_back(executor);
    constexpr std::size_t HAND_OVER = 32;
    std::vector<std::vector<std::pair<std::size_t, detail::SubQueryJoin::Task>>> pending(loops.size());
    detail::SubQueryJoin join = detail::sub_query_join(executor, count);
    for (std::size_t i = 0; i < count; ++i) {
        const auto spawn_started = Clock::now();
        const std::size_t loop = i % loops.size();
        pending[loop].emplace_back(i, run_sub_query(i + 1, sub_queries[i], *this, fan, progress));
        if (pending[loop].size() == HAND_OVER || i + loops.size() >= count)
            join.spawn_all(loops[loop], std::exchange(pending[loop], {}));
        log::debug("已启动子查询 {}，spawn 耗时 {:.3f}s", i + 1, seconds_since(spawn_started));
    }
    log::debug("所有子查询任务已创建，开始等待结果...");
    std::optional<std::vector<Result<std::string>>> joined = co_await join.wait();
    if (!joined) {
        // The caller stopped waiting; the tasks finish on their own and their answers are dropped.
        co_return tl::unexpected(SearchError::network("任务执行失败: 等待被取消", "请重试"));
    }
    // A stopped search's blocks would only report the stop: nobody reads them.
    if (stop.stop_requested()) co_return tl::unexpected(search_cancelled());
    std::vector<Result<std::string>> results = std::move(*joined);

    const auto successes = static_cast<std::size_t>(
        std::count_if(results.begin(), results.end(), [](const auto& r) { return r.has_value(); }));
    log::info("并发执行完成: 成功 {}, 失败 {}, 总耗时 {:.2f}s", successes, results.size() - successes,
              seconds_since(fan->start));

    SearchAnswer answer;
    SourceList all_sources;
    std::string& text = answer.text;
    for (std::size_t i = 0; i < results.size(); ++i) {
        // One result per sub-query, in their order (the join's contract).
        const std::string shown = detail::strip_sub_query_marker(sub_queries[i]);
        if (results[i]) {
            text += fmt::format("## 子查询 {} 结果\n\n**子问题**: {}\n\n", i + 1, shown);
            text += *results[i];
            text += "\n\n";
            all_sources.merge(fan->sources[i]);
        } else {
            const std::string shown_error = results[i].error().display();
            log::error("子查询 {} 失败 (查询: {}): {}", i + 1, shown, shown_error);
            text += fmt::format("## 子查询 {} 失败\n\n**子问题**: {}\n\n**错误**: {}\n\n", i + 1, shown,
                                shown_error);
        }
    }
    if (text.empty()) co_return tl::unexpected(SearchError::protocol("所有子查询都失败了"));
    answer.sources = all_sources.items();
    co_return answer;
}

}  // namespace veltrin
