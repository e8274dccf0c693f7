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

    asio::awaitable<Result<std::string>> search(std::string query) const override {
        return answer_(std::move(query));
    }
    // Sends no events; the sender is dropped at once.
    asio::awaitable<Result<std::string>> search_with_progress(std::string query,
                                                              std::optional<ProgressSender>) const override {
        return answer_(std::move(query));
    }

private:
    Answer answer_;
};

}  // namespace veltrin::testing
