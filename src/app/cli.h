#pragma once

#include <cstdint>
#include <string>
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

std::variant<Cli, CliExit> parse_cli(int argc, const char* const* argv);

}  // namespace veltrin::app
