#include "app/cli.h"

#include <gtest/gtest.h>

#include <optional>
#include <variant>

namespace veltrin::app {
namespace {

TEST(ParsePort, DecimalDigitsWithAnOptionalPlusWithinSixteenBits) {
    struct Case {
        const char* text;
        std::optional<std::uint16_t> port;
    } cases[] = {
        {"0", 0},      {"11000", 11000}, {"65535", 65535}, {"+80", 80}, {"010", 10}, {"000080", 80},
        {"65536", {}}, {"70000", {}},    {"", {}},         {"+", {}},   {"-0", {}},  {"0x10", {}},
        {"1_0", {}},   {" 80", {}},      {"80 ", {}},      {"1e3", {}}, {"++1", {}}, {"99999999999", {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parse_port(c.text), c.port) << '"' << c.text << '"';
    }
}

TEST(ParseCli, PortAndFlagReachTheRecord) {
    const char* argv[] = {"veltrin-server", "--port", "010", "--validate-config", "--mode", "http"};
    auto parsed = parse_cli(6, argv);
    ASSERT_TRUE(std::holds_alternative<Cli>(parsed));
    const Cli& cli = std::get<Cli>(parsed);
    EXPECT_EQ(cli.port, 10);
    EXPECT_TRUE(cli.validate_config);
    EXPECT_EQ(cli.mode, "http");

    const char* defaults_argv[] = {"veltrin-server"};
    auto defaults = parse_cli(1, defaults_argv);
    ASSERT_TRUE(std::holds_alternative<Cli>(defaults));
    EXPECT_EQ(std::get<Cli>(defaults).port, 11000);
    EXPECT_EQ(std::get<Cli>(defaults).mode, "stdio");
    EXPECT_FALSE(std::get<Cli>(defaults).validate_config);
}

}  // namespace
}  // namespace veltrin::app
