#pragma once

// The search engine as every transport sees it: the two entry points, nothing else. Dispatchers and
// handlers take this interface so that their tests can run over a scripted engine, while the engine's own
// tests use the real client against the fake provider.

#include <optional>
#include <string>

#include "async/awaitable.h"
#include "core/search_error.h"
#include "engine/progress.h"

namespace veltrin {

class SearchEngine {
public:
    SearchEngine() = default;
    virtual ~SearchEngine() = default;

    // The result text or the error of one search (direct or multi-dimensional, as configured).
    // May be awaited concurrently from any worker thread; the engine must outlive the await.
    virtual asio::awaitable<Result<std::string>> search(std::string query) const = 0;
    // As search(), also sending the "split_complete" and "progress" events of a multi-dimensional search
    // to `progress` (engine/progress.h has the channel contract). Every copy of the sender is dropped when
    // the search and its tasks end.
    virtual asio::awaitable<Result<std::string>> search_with_progress(
        std::string query, std::optional<ProgressSender> progress) const = 0;

protected:
    SearchEngine(const SearchEngine&) = default;
    SearchEngine& operator=(const SearchEngine&) = default;
    SearchEngine(SearchEngine&&) = default;
    SearchEngine& operator=(SearchEngine&&) = default;
};

}  // namespace veltrin
