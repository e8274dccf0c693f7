/*
 * Turns the stored configuration file into a Config and a search client built from it, stopping at
 * the first step that fails.
 */
#include "http/console/config_reload.h"

#include "engine/search_client.h"
#include "http/console/config_api.h"

namespace veltrin::http {

Result<ReloadedSettings> load_reloaded_settings(const ClientOptions& client_options) {
    auto loaded = load_config_for_reload();
    if (!loaded) return tl::unexpected(loaded.error());
    // Must precede the return below, which moves the Config out of loaded.
    auto built = SearchClient::create(*loaded, client_options);
    if (!built) return tl::unexpected(built.error());
    return ReloadedSettings{std::make_shared<const Config>(std::move(*loaded)),
                            std::make_shared<const SearchClient>(std::move(*built))};
}

}  // namespace veltrin::http
