#pragma once

// The real binary in http mode on a given port, stopped at the end of the test if still running. A
// launcher (such as nohup) runs it when given: the command line then starts with the launcher and its
// arguments.

#include <csignal>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "support/process.h"
#include "support/raw_connection.h"
#include "support/wait_until.h"

namespace veltrin::testing {

inline std::vector<std::string> http_args(std::uint16_t port) {
    return {"--mode", "http", "--port", std::to_string(port)};
}

class HttpServer {
public:
    // `extra` follows the server's own arguments ("--host", "::").
    HttpServer(const Env& env, std::uint16_t port, const std::vector<std::string>& launcher = {},
               const std::vector<std::string>& extra = {})
        : port_(port),
          child_(launcher.empty() ? server_path() : launcher.front(), command(launcher, port, extra), env) {}

    // The start-up lines come before the bind; ready once a connection is accepted too.
    bool wait_ready() {
        if (!child_.wait_for_stderr("请求体大小限制")) return false;
        bool connected = false;
        wait_until([&] {
            connected = RawConnection(port_).connected();
            return connected || child_.stderr_text().find("Error: ") != std::string::npos;
        });
        return connected;
    }
    Child& child() { return child_; }
    std::uint16_t port() const { return port_; }
    // Sends `sig` and returns the exit status (nullopt when it did not end in time).
    std::optional<int> stop(int sig = SIGINT) {
        child_.signal(sig);
        return child_.wait();
    }

private:
    // The arguments after the program: the launcher's, then the server and its own.
    static std::vector<std::string> command(const std::vector<std::string>& launcher, std::uint16_t port,
                                            const std::vector<std::string>& extra) {
        std::vector<std::string> args;
        if (!launcher.empty()) {
            args.assign(launcher.begin() + 1, launcher.end());
            args.push_back(server_path());
        }
        for (auto& arg : http_args(port)) args.push_back(std::move(arg));
        args.insert(args.end(), extra.begin(), extra.end());
        return args;
    }
    std::uint16_t port_;
    Child child_;
};

}  // namespace veltrin::testing
