#pragma once

// The reload behind the console's restart call: the configuration file read afresh becomes the running
// server's configuration and search engine.

#include <memory>

#include "core/config.h"
#include "core/search_error.h"
#include "engine/search_engine.h"
#include "net/awaitable.h"
#include "net/rwlock.h"

namespace veltrin::http {

using EngineLock = net::RwLock<std::shared_ptr<const SearchEngine>>;
using ConfigLock = net::RwLock<SharedConfig>;

// Loads the file, builds the Config and a new search client, then replaces the value under `config`'s
// write lock and afterwards the one under `client`'s (never both at once, config first); each waits for
// the running readers. Requests already running keep the engine they hold. On any error nothing is
// replaced and the error is returned. Logs "配置已成功重新加载" at INFO on success.
asio::awaitable<Result<void>> reload_config(const ConfigLock& config, const EngineLock& client);

}  // namespace veltrin::http
