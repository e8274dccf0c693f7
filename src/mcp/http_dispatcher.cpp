#include "mcp/http_dispatcher.h"

#include <fmt/format.h>

#include <exception>
#include <utility>

#include "engine/progress.h"
#include "mcp/mcp_methods.h"
#include "mcp/tool.h"
#include "util/debug_string.h"
#include "util/json_text.h"
#include "util/log.h"
#include "util/time_format.h"
#include "util/utf8.h"

namespace veltrin {
namespace {

using ToolOutcome = tl::expected<nlohmann::json, JsonRpcError>;

ToolOutcome invalid(std::string message) {
    return tl::unexpected(JsonRpcError{INVALID_PARAMS, std::move(message)});
}

// The ": progress {5k} searching..." comments of a session's search. The loop runs on a strand of
// its own, and stop() waits until the strand has seen the stop, so no comment is queued after the
// caller goes on to queue the answer.
class ProgressTicker : public std::enable_shared_from_this<ProgressTicker> {
public:
    ProgressTicker(const asio::any_io_executor& executor, SessionSender sink,
                   std::chrono::steady_clock::duration interval)
        : strand_(asio::make_strand(executor)),
          timer_(strand_),
          sink_(std::move(sink)),
          interval_(interval) {}

    static std::shared_ptr<ProgressTicker> start(const asio::any_io_executor& executor, SessionSender sink,
                                                 std::chrono::steady_clock::duration interval) {
        auto ticker = std::make_shared<ProgressTicker>(executor, std::move(sink), interval);
        asio::co_spawn(ticker->strand_, run(ticker), [](const std::exception_ptr& error) {
            if (error) log::error("进度任务异常结束");
        });
        return ticker;
    }

    asio::awaitable<void> stop() {
        auto stopping = asio::co_spawn(strand_, stop_on_strand(shared_from_this()), asio::use_awaitable);
        co_await std::move(stopping);
    }

private:
    static asio::awaitable<void> run(std::shared_ptr<ProgressTicker> self) {
        // Never spin, whatever period a caller passes.
        const auto interval =
            std::max<std::chrono::steady_clock::duration>(self->interval_, std::chrono::milliseconds(1));
        std::uint32_t count = 0;
        for (;;) {
            self->timer_.expires_after(interval);
            // A cancelled wait is how stop() wakes the loop; the flag below tells it apart.
            co_await self->timer_.async_wait(asio::as_tuple(asio::use_awaitable));
            if (self->stopped_) co_return;
            ++count;
            const std::uint64_t seconds = 5ULL * count;
            auto sending = self->sink_.send(
                net::SseEvent::comment_line(fmt::format("progress {} searching...", seconds)));
            const bool sent = co_await std::move(sending);
            if (!sent) co_return;
            log::trace("发送工具执行进度 #{}", count);
        }
    }

    static asio::awaitable<void> stop_on_strand(std::shared_ptr<ProgressTicker> self) {
        self->stopped_ = true;
        self->timer_.cancel();
        co_return;
    }

    asio::strand<asio::any_io_executor> strand_;
    asio::steady_timer timer_;
    SessionSender sink_;
    std::chrono::steady_clock::duration interval_;
    bool stopped_ = false;  // touched on the strand only
};

using ResultSlot = std::shared_ptr<std::optional<Result<SearchAnswer>>>;

// Runs the search and keeps its outcome in `slot`. The engine gets a copy of `sender`; this frame keeps
// the original until the slot is written, so the channel cannot finish (and end the relay) before the
// outcome is there: the engine's own copies may go as early as the moment its coroutine returns.
asio::awaitable<void> run_search(std::shared_ptr<const SearchEngine> engine, std::string query,
                                 SearchOptions options, ProgressSender sender, ResultSlot slot) {
    options.progress = sender;
    auto pending = engine->search_with(std::move(query), std::move(options));
    Result<SearchAnswer> found = co_await std::move(pending);
    *slot = std::move(found);
}

// The search with its events relayed to the session stream. The search runs as a task of its own
// while this coroutine relays; the relay ends when the engine has dropped every copy of the sender,
// which is after the search has returned, so every event is queued before the caller queues the answer.
// A sender channel without buffer keeps the engine waiting while the session stream is full.
asio::awaitable<Result<SearchAnswer>> search_relaying(std::shared_ptr<const SearchEngine> engine,
                                                      std::string query, SearchOptions options,
                                                      SessionSender sink) {
    ProgressChannel channel = make_progress_channel(0);
    auto slot = std::make_shared<std::optional<Result<SearchAnswer>>>();
    const auto executor = co_await asio::this_coro::executor;
    asio::co_spawn(
        executor,
        run_search(std::move(engine), std::move(query), std::move(options), std::move(channel.sender), slot),
        [](const std::exception_ptr& error) {
            if (error) log::error("搜索任务异常结束");
        });
    bool stream_open = true;
    for (;;) {
        std::optional<ProgressEvent> event = co_await channel.receiver.receive();
        if (!event) break;
        // Once the stream is gone the events are drained and dropped: the search goes on regardless.
        if (stream_open) {
            auto sending = sink.send(net::SseEvent::named(std::move(event->event), std::move(event->data)));
            stream_open = co_await std::move(sending);
        }
    }
    if (!*slot) co_return tl::unexpected(SearchError::protocol("搜索任务异常结束"));
    co_return std::move(**slot);
}

}  // namespace

asio::awaitable<ToolOutcome> call_search_tool(const std::optional<nlohmann::json>& params,
                                              const ToolCallContext& context,
                                              std::optional<SessionSender> progress,
                                              ToolCallOptions options) {
    if (!params || !params->is_object()) co_return invalid("Invalid params");
    const nlohmann::json* name = json_member(*params, "name");
    const std::string* tool =
        name != nullptr && name->is_string() ? &name->get_ref<const std::string&>() : nullptr;
    if (tool == nullptr || *tool != TOOL_NAME) {
        co_return invalid(tool == nullptr ? std::string("Unknown tool: None")
                                          : "Unknown tool: Some(" + debug_quote(echo_of(*tool)) + ")");
    }
    const nlohmann::json* arguments = json_member(*params, "arguments");
    const nlohmann::json* query_value = arguments == nullptr ? nullptr : json_member(*arguments, "query");
    if (query_value == nullptr || !query_value->is_string()) co_return invalid("Missing query parameter");
    const auto& query = query_value->get_ref<const std::string&>();
    const std::size_t length = utf8::scalar_count(query);
    if (length < 1 || length > MAX_TOOL_QUERY_CHARS) {
        co_return invalid("Query must be between 1 and 10000 characters");
    }

    const auto started = std::chrono::steady_clock::now();
    const auto executor = co_await asio::this_coro::executor;
    std::shared_ptr<ProgressTicker> ticker;
    if (progress) ticker = ProgressTicker::start(executor, *progress, options.progress_interval);
    std::shared_ptr<ProgressNotifier> notifier;
    if (options.notify) {
        if (auto token = progress_token(params))
            notifier = ProgressNotifier::start(executor, std::move(*token), options.notify, options.notifier);
    }

    SearchOptions search;
    search.stop = options.stop;
    search.listener = notifier;
    Result<SearchAnswer> found;
    if (progress) {
        auto pending = search_relaying(context.engine, query, std::move(search), *progress);
        found = co_await std::move(pending);
    } else {
        auto pending = context.engine->search_with(query, std::move(search));
        found = co_await std::move(pending);
    }
    if (ticker) {
        auto stopping = ticker->stop();
        co_await std::move(stopping);
    }
    if (notifier) {
        // A stopped call is answered by nobody: what it had still to report is dropped.
        auto ending = options.stop.stop_requested() ? notifier->abandon() : notifier->finish();
        co_await std::move(ending);
    }
    if (!found) {
        co_return tl::unexpected(JsonRpcError{SEARCH_FAILED, "Search failed: " + found.error().display()});
    }

    const auto elapsed = std::chrono::steady_clock::now() - started;
    const auto duration_ms =
        static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
    nlohmann::json result = {
        {"content", nlohmann::json::array({{{"text", std::move(found->text)}, {"type", "text"}}})},
        {"metadata",
         {{"duration_ms", duration_ms},
          {"model", context.search_model_id},
          {"query", query},
          {"timestamp", rfc3339_utc(std::chrono::system_clock::now())}}},
    };
    co_return result;
}

asio::awaitable<JsonRpcResponse> handle_mcp_request_with_progress(const JsonRpcRequest& request,
                                                                  const ToolCallContext& context,
                                                                  std::optional<SessionSender> progress,
                                                                  ToolCallOptions options) {
    if (request.method != "tools/call") co_return handle_mcp_request(request);
    auto pending = call_search_tool(request.params, context, std::move(progress), options);
    ToolOutcome outcome = co_await std::move(pending);
    if (!outcome) {
        co_return JsonRpcResponse::failure(request.id, outcome.error().code,
                                           std::move(outcome.error().message));
    }
    co_return JsonRpcResponse::success(request.id, std::move(*outcome));
}

std::string json_debug(const nlohmann::json& value) {
    using Type = nlohmann::json::value_t;
    switch (value.type()) {
        case Type::null:
            return "Null";
        case Type::boolean:
            return value.get<bool>() ? "Bool(true)" : "Bool(false)";
        case Type::number_integer:
            return fmt::format("Number({})", value.get<std::int64_t>());
        case Type::number_unsigned:
            return fmt::format("Number({})", value.get<std::uint64_t>());
        case Type::number_float:
            return "Number(" + json_text::format_float(value.get<double>()) + ")";
        case Type::string:
            return "String(" + debug_quote(value.get_ref<const std::string&>()) + ")";
        case Type::array: {
            std::string out = "Array [";
            bool first = true;
            for (const auto& element : value) {
                if (!first) out += ", ";
                first = false;
                out += json_debug(element);
            }
            return out + "]";
        }
        case Type::object: {
            std::string out = "Object {";
            bool first = true;
            for (auto it = value.begin(); it != value.end(); ++it) {
                if (!first) out += ", ";
                first = false;
                out += debug_quote(it.key()) + ": " + json_debug(it.value());
            }
            return out + "}";
        }
        default:
            return "Null";
    }
}

std::string id_debug(const std::optional<nlohmann::json>& id) {
    return id ? "Some(" + json_debug(*id) + ")" : std::string("None");
}

}  // namespace veltrin
