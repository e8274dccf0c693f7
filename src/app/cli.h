#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace veltrin::app {

struct Cli {
    std::string mode = "stdio";
    std::uint16_t port = 11000;
    bool validate_config = false;
};

// What parsing decided: run with these options, or stop with this status (help, version: 0 after
// printing to stdout; usage error: 2 after printing to stderr).
struct CliExit {
    int status;
};

// A port as the command line gives it: decimal digits, optionally after one "+", 0 to 65535.
std::optional<std::uint16_t> parse_port(std::string_view text);

std::variant<Cli, CliExit> parse_cli(int argc, const char* const* argv);

}  // namespace veltrin::app
