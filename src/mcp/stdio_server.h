#pragma once

// MCP over standard input and output: one JSON-RPC request per input line, one compact JSON answer
// per output line, strictly one request at a time. Standard output carries nothing but answers.

#include <memory>
#include <utility>

#include "core/config.h"
#include "core/search_error.h"
#include "mcp/stdio_handler.h"
#include "net/asio.h"

namespace veltrin {

class StdioServer {
public:
    // A server over `engine`; `config` supplies the start-up lines and the tool description. Logs nothing.
    StdioServer(SharedConfig config, std::shared_ptr<const SearchEngine> engine)
        : config_(std::move(config)), engine_(std::move(engine)) {}

    const Config& config() const { return *config_; }

    // Logs the seven start-up lines, then reads requests from `input_fd` and writes answers to
    // `output_fd` until end of input (success) or the first read or write failure (SearchError::io).
    // Undecodable lines are logged at ERROR and skipped. The next line is read only once the previous
    // answer has been written completely, so an answer in progress is finished before end of input
    // ends the loop. Reads block a thread of their own; an answer is written by the worker that
    // produced it (blocking that worker only while the reader of `output_fd` is not reading).
    // The server must outlive the returned awaitable. A reader of `output_fd` that went away surfaces
    // as a failed write only because the process ignores SIGPIPE (platform::ignore_broken_pipe_signal,
    // at start-up).
    asio::awaitable<Result<void>> run(int input_fd, int output_fd) const;

private:
    SharedConfig config_;
    std::shared_ptr<const SearchEngine> engine_;
};

// Serves standard input and output with `server` (the server's whole life).
asio::awaitable<Result<void>> run_stdio_server(StdioServer server);

}  // namespace veltrin
