#pragma once

// The search engine's front door. A SearchClient holds its own copy of the configuration; its requests
// go through the HTTP connection pool of the loop they run on, which every client there shares.
// Copies are cheap.
// The coroutines below may be awaited concurrently from any worker thread; the object must outlive the
// await (copy it into spawned tasks).

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "async/awaitable.h"
#include "async/ordered_join.h"
#include "core/config.h"
#include "core/search_error.h"
#include "engine/progress.h"
#include "engine/search_engine.h"
#include "engine/sources.h"

namespace veltrin {

namespace detail {
class ConnectionBudget;
}  // namespace detail

struct ClientOptions {
    // The pause between two attempts of one chat call. Only tests shorten it.
    std::chrono::milliseconds retry_pause{std::chrono::seconds(1)};
    // The runtime's loops (app/runtime.h), each an io_context run by one thread: a fan-out's sub-queries are
    // dealt out over them in turn, and the connection pools of the loops divide the 1000 idle connections
    // between them. Empty: sub-queries run on the searching task's executor, whose pool keeps the 1000.
    std::vector<asio::any_io_executor> loops;
    // How many transfers the pools of the loops may run at once, shared by them (engine/connection_budget.h).
    // Null: each pool has a budget of its own.
    std::shared_ptr<detail::ConnectionBudget> connections;

    // Options for the runtime's loops: sub-queries dealt out over them, their pools sharing one budget made
    // from the open-file limit. Pass the same options to every client of the runtime (the console's reload
    // builds one too), so that all of them share that budget.
    static ClientOptions on_loops(std::vector<asio::any_io_executor> loops);
};

// A chat call that sends its own system prompt, verbatim, to its own model (the split request).
struct ChatOverride {
    std::string system_prompt;
    std::string model;
};

// One chat call's answer and the sources its provider named.
struct ChatAnswer {
    std::string text;
    SourceList sources;
};

class SearchClient final : public SearchEngine {
public:
    // Builds the client. Logs nothing. The connection pool behind it (libcurl, timeouts, TLS) starts with
    // the runtime's first request, which fails with SearchError::Http if it cannot be built;
    // so today this never fails, but callers keep handling the error.
    static Result<SearchClient> create(const Config& config, ClientOptions options = {});

    // The result or the error; a direct search or a multi-dimensional one, by the query and max_query_plan.
    // Checks no query length.
    asio::awaitable<Result<SearchAnswer>> search_with(std::string query,
                                                      SearchOptions options) const override;

    // One chat call with up to max_retries + 1 attempts and the retry pause (one second) between them.
    // Without an override, the configured system prompt (with "{current_time}" filled in) and the search
    // model are used. A stop requested on `stop` aborts the attempt in flight, ends a pause at once and
    // makes no further attempt: the call ends with search_cancelled().
    asio::awaitable<Result<ChatAnswer>> chat(std::string user_message,
                                             std::optional<ChatOverride> override_with,
                                             std::uint32_t max_retries, std::stop_token stop = {}) const;
    // chat(), the text only.
    asio::awaitable<Result<std::string>> send_chat_request(std::string user_message,
                                                           std::optional<ChatOverride> override_with,
                                                           std::uint32_t max_retries) const;

    // Asks the analysis model (or the search model) to split `query` into `n` sub-questions; returns them
    // marked "[SUB_QUERY] …" in the model's order.
    asio::awaitable<Result<std::vector<std::string>>> split_query(std::string query, std::uint32_t n,
                                                                  std::stop_token stop = {}) const;

    const Config& config() const { return *config_; }

private:
    SearchClient(std::shared_ptr<const Config> config, std::shared_ptr<const ClientOptions> options)
        : config_(std::move(config)), options_(std::move(options)) {}

    asio::awaitable<Result<ChatAnswer>> attempt(const std::string& user_message,
                                                const std::optional<ChatOverride>& override_with,
                                                const std::stop_token& stop) const;

    std::shared_ptr<const Config> config_;
    std::shared_ptr<const ClientOptions> options_;
};

namespace detail {
// The query with every leading "[SUB_QUERY]" removed (consecutive repeats) and Unicode white space
// trimmed at both ends.
std::string strip_sub_query_marker(std::string_view query);

// The join of a fan-out's sub-queries: a task that ends with an exception (or never ran) counts as the
// network error "任务执行失败: {reason}" / "请重试".
using SubQueryJoin = async::OrderedJoin<Result<std::string>>;
SubQueryJoin sub_query_join(const asio::any_io_executor& executor, std::size_t count);
}  // namespace detail

}  // namespace veltrin
