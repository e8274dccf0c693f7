#pragma once

// The reload behind the console's restart call: the configuration file read afresh becomes a new
// configuration and search engine, which the server then puts in place.

#include <memory>

#include "core/config.h"
#include "core/search_error.h"
#include "engine/search_client.h"
#include "engine/search_engine.h"

namespace veltrin::http {

struct ReloadedSettings {
    SharedConfig config;
    std::shared_ptr<const SearchEngine> client;
};

// Loads the file and builds the Config and a new search client (with `client_options`) from it. Both are
// built before the caller replaces anything, so a failure never leaves a half-replaced state; on any error
// the error is returned.
Result<ReloadedSettings> load_reloaded_settings(const ClientOptions& client_options = {});

}  // namespace veltrin::http
