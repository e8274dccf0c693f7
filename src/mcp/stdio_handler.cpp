/*
 * Answers the requests of the stdio transport, running the search itself for "tools/call".
 * Failures come back as a SearchError instead of a response, so turning them into an answer is
 * left to the caller. A tool call is checked member by member, then searched, and its progress
 * notifier is ended before the outcome is returned. The request and the engine are held by
 * reference across the awaits and must outlive them.
 */
#include "mcp/stdio_handler.h"

#include <utility>

#include "mcp/tool.h"
#include "util/log.h"
#include "util/utf8.h"

namespace veltrin {
namespace {

nlohmann::json text_content(std::string text) {
    return {{"content", nlohmann::json::array({{{"text", std::move(text)}, {"type", "text"}}})}};
}

}  // namespace

asio::awaitable<Result<JsonRpcResponse>> handle_stdio_request(const JsonRpcRequest& request,
                                                              const Config& config,
                                                              const SearchEngine& engine,
                                                              StdioCallOptions options) {
    const std::string& method = request.method;
    if (method == "initialize") {
        co_return JsonRpcResponse::success(request.id, initialize_result_stdio());
    }
    if (method == "tools/list") {
        nlohmann::json tools = nlohmann::json::array({tool_definition_stdio(config)});
        co_return JsonRpcResponse::success(request.id, {{"tools", std::move(tools)}});
    }
    if (method != "tools/call") {
        co_return tl::unexpected(SearchError::protocol("未知方法: " + echo_of(method)));
    }

    if (!request.params) co_return tl::unexpected(SearchError::protocol("缺少参数"));
    const nlohmann::json& params = *request.params;
    const nlohmann::json* name = json_member(params, "name");
    if (name == nullptr || !name->is_string())
        co_return tl::unexpected(SearchError::protocol("缺少工具名称"));
    const auto& tool = name->get_ref<const std::string&>();
    if (tool != TOOL_NAME) co_return tl::unexpected(SearchError::protocol("未知工具: " + echo_of(tool)));
    const nlohmann::json* arguments = json_member(params, "arguments");
    // The arguments pointer may be null, so it is tested before being dereferenced; missing
    // arguments and a missing query end in the same error.
    const nlohmann::json* query = arguments == nullptr ? nullptr : json_member(*arguments, "query");
    if (query == nullptr || !query->is_string())
        co_return tl::unexpected(SearchError::protocol("缺少查询参数"));

    std::string text = query->get<std::string>();
    log::info("搜索查询: {}", text);
    // Stays null unless the caller gave a sink and the request holds an acceptable token. The
    // search then runs without a listener and the ending step below is skipped.
    std::shared_ptr<ProgressNotifier> notifier;
    if (options.notify) {
        if (auto token = progress_token(request.params)) {
            const auto executor = co_await asio::this_coro::executor;
            notifier = ProgressNotifier::start(executor, std::move(*token), options.notify, options.notifier);
        }
    }
    SearchOptions search;
    search.stop = options.stop;
    // Ownership is shared with the search options; the pointer kept here is needed to end the
    // notifier afterwards.
    search.listener = notifier;
    // Named first: a temporary with a destructor must not share a full-expression with co_await.
    asio::awaitable<Result<SearchAnswer>> pending = engine.search_with(std::move(text), std::move(search));
    Result<SearchAnswer> found = co_await std::move(pending);
    // Comes before the check of the result, so a failed search ends its notifier too and no
    // notification can follow the answer. The stop token is read after the search, which also
    // catches a stop requested while it ran.
    if (notifier) {
        // A stopped call is answered by nobody: what it had still to report is dropped.
        auto ending = options.stop.stop_requested() ? notifier->abandon() : notifier->finish();
        co_await std::move(ending);
    }
    if (!found) co_return tl::unexpected(std::move(found.error()));
    // Must precede the return, which moves the text away. The count is in Unicode scalar values,
    // not bytes: "搜索" counts as 2, though it takes 6 bytes in UTF-8.
    log::info("搜索成功,返回 {} 字符", utf8::scalar_count(found->text));
    co_return JsonRpcResponse::success(request.id, text_content(std::move(found->text)));
}

}  // namespace veltrin
