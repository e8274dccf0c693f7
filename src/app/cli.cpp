#include "app/cli.h"

#include <CLI/CLI.hpp>
#include <iostream>

#include "veltrin/build_info.h"

namespace veltrin::app {

std::variant<Cli, CliExit> parse_cli(int argc, const char* const* argv) {
    Cli cli;
    CLI::App app{"Veltrin Server with HTTP/SSE support", "veltrin-server"};
    app.set_version_flag("-V,--version", std::string("veltrin-server ") + build_info::VERSION);
    app.add_option("--mode", cli.mode, "运行模式：stdio（默认）或 http")
        ->type_name("MODE")
        ->capture_default_str();
    app.add_option("--port", cli.port, "HTTP 服务器端口（仅 http 模式，默认: 11000）")
        ->type_name("PORT")
        ->capture_default_str();
    app.add_flag("--validate-config", cli.validate_config, "验证配置并退出");
    try {
        app.parse(argc, argv);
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
