#pragma once

// The search engine as every transport sees it: one entry point and two shorthands for it, nothing else.
// Dispatchers and handlers take this interface so that their tests can run over a scripted engine, while the
// engine's own tests use the real client against the fake provider.

#include <cstddef>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "async/awaitable.h"
#include "core/search_error.h"
#include "engine/progress.h"
#include "engine/sources.h"

namespace veltrin {

// Hears how a multi-dimensional search goes, for callers that report progress in their own form. Called
// from the engine's tasks on any thread, possibly two at once: implementations must be thread-safe and
// must not block.
class SearchListener {
public:
    SearchListener() = default;
    virtual ~SearchListener() = default;
    SearchListener(const SearchListener&) = delete;
    SearchListener& operator=(const SearchListener&) = delete;

    // The query has been split into `count` sub-questions; their searches start now.
    virtual void planned(std::size_t count) = 0;
    // Sub-question `index` (1-based, in plan order) has its answer, or has failed.
    virtual void sub_query_finished(std::size_t index, bool succeeded) = 0;
};

// What a caller may ask of one search besides its result.
struct SearchOptions {
    // The "split_complete" and "progress" events of a multi-dimensional search (engine/progress.h has the
    // channel contract).
    std::optional<ProgressSender> progress;
    std::shared_ptr<SearchListener> listener;
    // Once a stop is requested, the search's provider requests are aborted (their connections closed), no
    // request starts any more, and the search ends with the error of search_cancelled().
    std::stop_token stop;
};

struct SearchAnswer {
    // The result text; an answer whose provider named sources ends with their list (engine/sources.h), in a
    // multi-dimensional search at the end of that sub-question's block.
    std::string text;
    // Every source of the result, deduplicated across sub-questions, in order of first appearance.
    std::vector<Source> sources;
};

// The error a stopped search ends with. Nobody is answered with it: the caller asked for the stop.
SearchError search_cancelled();

class SearchEngine {
public:
    SearchEngine() = default;
    virtual ~SearchEngine() = default;

    // The result of one search (direct or multi-dimensional, as configured), or its error. May be awaited
    // concurrently from any worker thread; the engine must outlive the await.
    virtual asio::awaitable<Result<SearchAnswer>> search_with(std::string query,
                                                              SearchOptions options) const = 0;

    // search_with() without options, the text only.
    asio::awaitable<Result<std::string>> search(std::string query) const;
    // search_with() sending the events to `progress`, the text only. Every copy of the sender is dropped
    // when the search and its tasks end.
    asio::awaitable<Result<std::string>> search_with_progress(std::string query,
                                                              std::optional<ProgressSender> progress) const;

protected:
    SearchEngine(const SearchEngine&) = default;
    SearchEngine& operator=(const SearchEngine&) = default;
    SearchEngine(SearchEngine&&) = default;
    SearchEngine& operator=(SearchEngine&&) = default;
};

}  // namespace veltrin
