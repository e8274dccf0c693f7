#pragma once

// MCP over standard input and output: one JSON-RPC request per input line, one compact JSON answer
// per output line, strictly one request at a time. Standard output carries nothing but answers.

#include <utility>

#include "core/config.h"
#include "core/search_error.h"
#include "mcp/stdio_handler.h"
#include "net/asio.h"

namespace veltrin {

class StdioServer {
public:
    // Copies the configuration and builds the server's own SearchClient from the copy. Fails with
    // the client's error (Http). Logs nothing.
    static Result<StdioServer> create(const SharedConfig& config);

    // A server over any engine (tests and embeddings); `config` supplies the start-up lines and the
    // tool description.
    StdioServer(SharedConfig config, SearchFunction search)
        : config_(std::move(config)), search_(std::move(search)) {}

    const Config& config() const { return *config_; }

    // Logs the seven start-up lines, then reads requests from `input_fd` and writes answers to
    // `output_fd` until end of input (success) or the first read or write failure (SearchError::io).
    // Undecodable lines are logged at ERROR and skipped. The next line is read only once the previous
    // answer has been written completely, so an answer in progress is finished before end of input
    // ends the loop. Reads block a thread of their own; an answer is written by the worker that
    // produced it (blocking that worker only while the reader of `output_fd` is not reading).
    // The server must outlive the returned awaitable.
    net::awaitable<Result<void>> run(int input_fd, int output_fd) const;

private:
    SharedConfig config_;
    SearchFunction search_;
};

// Serves standard input and output with `server` (the server's whole life).
net::awaitable<Result<void>> run_stdio_server(StdioServer server);

}  // namespace veltrin
