#pragma once

// http mode: the instance guard around the HTTP service.

#include <cstdint>
#include <memory>
#include <string>

#include "async/awaitable.h"
#include "core/config.h"
#include "core/search_error.h"
#include "engine/search_client.h"
#include "engine/search_engine.h"

namespace veltrin::app {

// Prepares the data folder, checks for a running instance (another one on this port ends the run with
// success after a WARN line), records this server, serves on `host`:`port` until it stops, and cleans up in
// every case once the guard exists. Errors are configuration errors: "守护进程初始化失败: …", the guard's
// texts, "创建 PID 文件失败: …", "错误: 端口 {port} 已被占用", or the server's error text. Runs on the
// runtime's loop 0, which serves the connections (app/runtime.h); a configuration reload builds its search
// client with `client_options`.
asio::awaitable<Result<void>> run_http_mode(SharedConfig config, std::shared_ptr<const SearchEngine> engine,
                                            std::uint16_t port, std::string host,
                                            ClientOptions client_options);

}  // namespace veltrin::app
