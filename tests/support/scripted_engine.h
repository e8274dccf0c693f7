#pragma once

// A search engine answered by a function, for dispatcher tests that are about the transport rather than
// the search. Header-only: only suites that link the engine layer include it.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "engine/search_engine.h"

namespace veltrin::testing {

class ScriptedEngine final : public SearchEngine {
public:
    using Answer = std::function<asio::awaitable<Result<std::string>>(std::string query)>;

    explicit ScriptedEngine(Answer answer) : answer_(std::move(answer)) {}

    static std::shared_ptr<const SearchEngine> shared(Answer answer) {
        return std::make_shared<const ScriptedEngine>(std::move(answer));
    }

    // Sends no events; the options are dropped at once.
    asio::awaitable<Result<SearchAnswer>> search_with(std::string query, SearchOptions) const override {
        auto pending = answer_(std::move(query));
        Result<std::string> found = co_await std::move(pending);
        if (!found) co_return tl::unexpected(std::move(found.error()));
        co_return SearchAnswer{std::move(*found), {}};
    }

private:
    Answer answer_;
};

}  // namespace veltrin::testing
