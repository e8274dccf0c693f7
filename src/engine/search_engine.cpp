/*
 * Reduces a full search to its text: both shorthands await the virtual search_with() and hand on
 * either the answer's text or its error, dropping the separate source list.
 */
#include "engine/search_engine.h"

#include <utility>

namespace veltrin {

SearchError search_cancelled() { return SearchError::network("搜索已取消", "客户端取消了这次调用"); }

asio::awaitable<Result<std::string>> SearchEngine::search(std::string query) const {
    auto pending = search_with(std::move(query), SearchOptions{});
    Result<SearchAnswer> found = co_await std::move(pending);
    // The error is rewrapped because the value type changes from SearchAnswer to std::string; the
    // move spares copying it.
    if (!found) co_return tl::unexpected(std::move(found.error()));
    co_return std::move(found->text);
}

asio::awaitable<Result<std::string>> SearchEngine::search_with_progress(
    std::string query, std::optional<ProgressSender> progress) const {
    SearchOptions options;
    options.progress = std::move(progress);
    auto pending = search_with(std::move(query), std::move(options));
    Result<SearchAnswer> found = co_await std::move(pending);
    if (!found) co_return tl::unexpected(std::move(found.error()));
    co_return std::move(found->text);
}

}  // namespace veltrin
