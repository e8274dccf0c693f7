#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace veltrin::app {

struct Cli {
    std::string mode = "stdio";
    std::uint16_t port = 11000;  // --port, else AI_HTTP_PORT
    // The address the HTTP service binds, in its usual text form: all IPv4 interfaces unless --host or
    // AI_HTTP_HOST names another.
    std::string host = "0.0.0.0";
    bool validate_config = false;
};

// What parsing decided: run with these options, or stop with this status (help, version: 0 after
// printing to stdout; usage error: 2 after printing to stderr).
struct CliExit {
    int status;
};

// A port as the command line gives it: decimal digits, optionally after one "+", 0 to 65535.
std::optional<std::uint16_t> parse_port(std::string_view text);

// A listen address: an IPv4 or IPv6 address (an IPv6 one also in brackets), in its usual text form
// ("::0001" gives "::1"). Names are refused: which address a name gives can change under a running service.
std::optional<std::string> parse_host(std::string_view text);

// Reads AI_HTTP_PORT when --port is not given and AI_HTTP_HOST when --host is not given (an empty value
// counts as unset; one that is no port or address is a usage error).
std::variant<Cli, CliExit> parse_cli(int argc, const char* const* argv);

}  // namespace veltrin::app
