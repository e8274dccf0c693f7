#include "http/console/config_reload.h"

#include "engine/search_client.h"
#include "http/console/config_api.h"
#include "util/log.h"

namespace veltrin::http {

asio::awaitable<Result<void>> reload_config(const ConfigLock& config, const EngineLock& client) {
    auto loaded = load_config_for_reload();
    if (!loaded) co_return tl::unexpected(loaded.error());
    auto built = SearchClient::create(*loaded);
    if (!built) co_return tl::unexpected(built.error());
    // Both are ready before either lock is taken, so a failure never leaves a half-replaced state.
    SharedConfig new_config = std::make_shared<const Config>(std::move(*loaded));
    std::shared_ptr<const SearchEngine> new_engine = std::make_shared<const SearchClient>(std::move(*built));
    {
        auto guard = co_await config.write();
        *guard = std::move(new_config);
    }
    {
        auto guard = co_await client.write();
        *guard = std::move(new_engine);
    }
    log::info("配置已成功重新加载");
    co_return Result<void>{};
}

}  // namespace veltrin::http
