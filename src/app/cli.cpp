#include "app/cli.h"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "core/environment.h"
#include "http/console/console_access.h"
#include "veltrin/build_info.h"

namespace veltrin::app {

std::optional<std::uint16_t> parse_port(std::string_view text) {
    // Leading zeros are plain digits ("010" is 10, "000080" is 80); only the value decides the range.
    const auto value = detail::parse_unsigned<std::uint32_t>(text);
    if (!value || *value > 65535) return std::nullopt;
    return static_cast<std::uint16_t>(*value);
}

std::optional<std::string> parse_host(std::string_view text) {
    if (text.size() > 2 && text.front() == '[' && text.back() == ']') {
        const auto inner = http::canonical_ip(text.substr(1, text.size() - 2));
        if (!inner || inner->find(':') == std::string::npos) return std::nullopt;
        return inner;
    }
    return http::canonical_ip(text);
}

std::variant<Cli, CliExit> parse_cli(int argc, const char* const* argv) {
    Cli cli;
    CLI::App app{"Veltrin Server with HTTP/SSE support", "veltrin-server"};
    app.set_version_flag("-V,--version", std::string("veltrin-server ") + build_info::VERSION);
    app.add_option("--mode", cli.mode, "运行模式：stdio（默认）或 http")
        ->type_name("MODE")
        ->capture_default_str();
    // Read by hand: the library's own conversion also takes "0x10" and other radix forms, where only
    // plain decimal digits make a port.
    auto* port = app.add_option_function<std::string>(
                        "--port",
                        [&cli](const std::string& text) {
                            const auto port = parse_port(text);
                            if (!port) throw CLI::ValidationError("--port", "invalid value '" + text + "'");
                            cli.port = *port;
                        },
                        "HTTP 服务器端口（仅 http 模式，默认: 11000）")
                     ->type_name("PORT")
                     ->default_str(std::to_string(cli.port));
    auto* host =
        app.add_option_function<std::string>(
               "--host",
               [&cli](const std::string& text) {
                   const auto address = parse_host(text);
                   if (!address) throw CLI::ValidationError("--host", "invalid address '" + text + "'");
                   cli.host = *address;
               },
               "HTTP 服务器监听地址（仅 http 模式，IPv4 或 IPv6 地址，默认: 0.0.0.0，环境变量 AI_HTTP_HOST）")
            ->type_name("HOST")
            ->default_str(cli.host);
    app.add_flag("--validate-config", cli.validate_config, "验证配置并退出");
    try {
        // The flag takes no value. The library would read "--validate-config=false" as turning it off
        // (and "=true" as on); either is a usage error here.
        // "--mode=" gives the mode the empty text (which then is an unknown mode); the library would
        // call the value missing, so the empty value is handed over as a separate argument.
        std::vector<std::string> args;
        for (int i = 1; i < argc; ++i) {
            const std::string_view arg(argv[i]);
            if (arg.starts_with("--validate-config=")) {
                throw CLI::ArgumentMismatch::FlagOverride("--validate-config");
            }
            if (arg == "--mode=") {
                args.emplace_back("--mode");
                args.emplace_back();
            } else {
                args.emplace_back(arg);
            }
        }
        std::reverse(args.begin(), args.end());  // the library takes the arguments last to first
        app.parse(args);
        // The command line wins over the environment, so that one command can override a shared env file.
        if (port->count() == 0) {
            if (const char* value = std::getenv("AI_HTTP_PORT"); value != nullptr && *value != '\0') {
                const auto number = parse_port(value);
                if (!number) {
                    throw CLI::ValidationError("AI_HTTP_PORT", "invalid value '" + std::string(value) + "'");
                }
                cli.port = *number;
            }
        }
        if (host->count() == 0) {
            if (const char* value = std::getenv("AI_HTTP_HOST"); value != nullptr && *value != '\0') {
                const auto address = parse_host(value);
                if (!address) {
                    throw CLI::ValidationError("AI_HTTP_HOST",
                                               "invalid address '" + std::string(value) + "'");
                }
                cli.host = *address;
            }
        }
    } catch (const CLI::CallForHelp& e) {
        return CliExit{app.exit(e)};
    } catch (const CLI::CallForVersion& e) {
        return CliExit{app.exit(e)};
    } catch (const CLI::ParseError& e) {
        std::cerr << "error: " << e.what() << "\n\n" << app.help("", CLI::AppFormatMode::Normal);
        std::cerr.flush();
        return CliExit{2};
    }
    return cli;
}

}  // namespace veltrin::app
