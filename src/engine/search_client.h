#pragma once

// The search engine's front door. A SearchClient holds its own copy of the configuration and a
// handle to one shared HTTP connection pool; copies are cheap and share that pool.
// search() and search_with_progress() may be awaited concurrently from any worker thread.

#include <memory>
#include <optional>
#include <string>

#include "core/config.h"
#include "core/search_error.h"
#include "engine/progress.h"
#include "net/asio.h"

namespace veltrin {

class SearchClient {
public:
    // Builds the HTTP client (pool, timeouts, TLS). Fails with SearchError::Http. Logs nothing.
    static Result<SearchClient> create(const Config& config);

    // The result text or the error; a direct search or a multi-dimensional one, by the query and
    // max_query_plan. Checks no query length.
    net::awaitable<Result<std::string>> search(std::string query) const;
    net::awaitable<Result<std::string>> search_with_progress(std::string query,
                                                             std::optional<ProgressSender> progress) const;

    const Config& config() const { return *config_; }

private:
    std::shared_ptr<const Config> config_;
    // Implementation state shared by copies (connection pool, curl worker).
    std::shared_ptr<struct SearchClientShared> shared_;
};

}  // namespace veltrin
