#include "app/run.h"

#include <cstdio>
#include <exception>
#include <memory>
#include <optional>

#include "app/cli.h"
#include "app/http_mode.h"
#include "app/runtime.h"
#include "core/load_config.h"
#include "engine/curl_api.h"
#include "engine/search_client.h"
#include "mcp/stdio_server.h"
#include "platform/process_setup.h"
#include "util/log.h"

namespace veltrin::app {
namespace {

// The --validate-config summary. INFO lines only, so a warn filter silences it entirely.
void log_summary(const Config& config) {
    log::info("配置验证通过");
    log::info("API URL: {}", config.api_url);
    log::info("模型: {}", config.search_model_id);
    log::info("超时: {}秒", config.timeout);
    log::info("HTTP API Key: ***");
    log::info("SSE 心跳间隔: {}秒", config.http_sse_heartbeat);
    log::info("最大 SSE 连接数: {}", config.http_max_sse_connections);
    log::info("最大请求体大小: {} MB", config.http_max_body_size / 1048576);
    log::info("会话超时: {}秒", config.http_session_timeout);
}

// The main task: success is a normal end (status 0), an error ends with status 1.
asio::awaitable<Result<void>> main_task(Cli cli, std::vector<asio::any_io_executor> loops) {
    auto loaded = load_config();
    if (!loaded) co_return tl::unexpected(loaded.error());
    const SharedConfig config = std::make_shared<const Config>(std::move(*loaded));

    if (cli.validate_config) {
        log_summary(*config);
        co_return Result<void>{};
    }

    // The client is built here, before the mode is known, so a client that cannot be built ends
    // every mode the same way. It holds its own copy of the configuration.
    ClientOptions client_options = ClientOptions::on_loops(std::move(loops));
    auto created = SearchClient::create(*config, client_options);
    if (!created) co_return tl::unexpected(created.error());
    const std::shared_ptr<const SearchEngine> engine =
        std::make_shared<const SearchClient>(std::move(*created));

    if (cli.mode == "stdio") {
        log::info("启动 stdio 模式");
        auto serving = run_stdio_server(StdioServer(config, engine));
        Result<void> served = co_await std::move(serving);
        co_return served;
    }
    if (cli.mode == "http") {
        auto serving = run_http_mode(config, engine, cli.port, cli.host, std::move(client_options));
        Result<void> served = co_await std::move(serving);
        co_return served;
    }
    co_return tl::unexpected(SearchError::config("未知运行模式: " + cli.mode + "，支持的模式: stdio, http"));
}

[[noreturn]] void fatal(const char* message) {
    std::fprintf(stderr, "%s\n", message);
    std::fflush(stderr);
    std::_Exit(101);
}

}  // namespace

int run(int argc, char** argv) {
    // Process-wide, so before any thread exists: a closed standard-error pipe must not kill the process
    // at its first log line, and a fan-out needs more descriptors than the common soft limit.
    platform::ignore_broken_pipe_signal();
    platform::raise_open_file_limit();

    std::optional<Runtime> runtime;
    try {
        runtime.emplace();
    } catch (const std::exception&) {
        fatal("Failed building the Runtime");
    }
    if (!log::init()) fatal("Unable to install global subscriber");

    auto parsed = parse_cli(argc, argv);
    if (auto* exit = std::get_if<CliExit>(&parsed)) return exit->status;
    const Cli& cli = std::get<Cli>(parsed);

    // Both serving modes search through libcurl, which the system provides (engine/curl_api.h): a system
    // without it is told so at start, with the package to install, not at the first search of a session.
    const bool serves = !cli.validate_config && (cli.mode == "stdio" || cli.mode == "http");
    if (serves && curl::api() == nullptr) {
        const std::string line = "Error: " + curl::load_error() + "\n";
        std::fwrite(line.data(), 1, line.size(), stderr);
        return 1;
    }

    Result<void> outcome = runtime->block_on(main_task(cli, runtime->loops()));
    if (!outcome) {
        const std::string line = "Error: " + outcome.error().debug() + "\n";
        std::fwrite(line.data(), 1, line.size(), stderr);
        return 1;
    }
    return 0;
}

}  // namespace veltrin::app
