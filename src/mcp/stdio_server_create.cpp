// Kept apart from the server loop so that tests of the loop over a fake engine need not link the
// real search client.
#include <memory>

#include "engine/search_client.h"
#include "mcp/stdio_server.h"

namespace veltrin {

Result<StdioServer> StdioServer::create(const SharedConfig& config) {
    auto copy = std::make_shared<const Config>(*config);
    Result<SearchClient> client = SearchClient::create(*copy);
    if (!client) return tl::unexpected(std::move(client.error()));
    SearchFunction search = [client = std::move(*client)](std::string query) {
        return client.search(std::move(query));
    };
    return StdioServer(std::move(copy), std::move(search));
}

}  // namespace veltrin
