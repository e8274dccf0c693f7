/*
 * Pins down how the command line and the environment become a Cli record or a CliExit. The tables
 * for parse_port and parse_host fix which texts count as a number or an address; the ParseCli
 * tests then run whole argument lists and check which source wins. The last two tests change
 * AI_HTTP_HOST and AI_HTTP_PORT in the test process itself and unset them at the end, so these
 * variables are state shared with other tests in the process.
 */
#include "app/cli.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace veltrin::app {
namespace {

// Leading zeros do not mean octal: "010" is 10. The bound lies between 65535 and 65536, and
// "99999999999" tries a number too large for 32 bits. An empty {} in a row is nullopt, a refusal.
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

    // The 11000 expected below needs AI_HTTP_PORT to be unset or empty, since parse_cli falls back
    // to it before the default.
    const char* defaults_argv[] = {"veltrin-server"};
    auto defaults = parse_cli(1, defaults_argv);
    ASSERT_TRUE(std::holds_alternative<Cli>(defaults));
    EXPECT_EQ(std::get<Cli>(defaults).port, 11000);
    EXPECT_EQ(std::get<Cli>(defaults).mode, "stdio");
    EXPECT_FALSE(std::get<Cli>(defaults).validate_config);
}

// Accepted addresses come back in one spelling: "0:0:0:0:0:0:0:1" as "::1", "FE80::A" in lower
// case, "[::1]" without its brackets. Brackets are for IPv6 only, and names, ports, prefix
// lengths, blanks and shortened IPv4 forms such as "127.1" are refused.
TEST(ParseHost, AddressLiteralsInTheirUsualFormAndNothingElse) {
    struct Case {
        const char* text;
        std::optional<std::string> host;
    } cases[] = {
        {"0.0.0.0", "0.0.0.0"},
        {"127.0.0.1", "127.0.0.1"},
        {"::1", "::1"},
        {"::", "::"},
        {"[::1]", "::1"},
        {"0:0:0:0:0:0:0:1", "::1"},
        {"FE80::A", "fe80::a"},
        {"::ffff:127.0.0.1", "::ffff:127.0.0.1"},
        {"", {}},
        {"localhost", {}},
        {"127.1", {}},
        {"256.0.0.1", {}},
        {"127.0.0.01", {}},
        {" 127.0.0.1", {}},
        {"::1 ", {}},
        {"[127.0.0.1]", {}},
        {"[::1", {}},
        {"[]", {}},
        {"127.0.0.1:80", {}},
        {"[::1]:80", {}},
        {"0.0.0.0/0", {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parse_host(c.text), c.host) << '"' << c.text << '"';
    }
}

// The listen address from the command line, else from AI_HTTP_HOST, else all IPv4 interfaces.
TEST(ParseCli, HostFromTheCommandLineThenTheEnvironment) {
    // An empty variable counts as unset, but an empty --host is an error. With --host given,
    // "not-an-address" in the environment is passed over; alone it is a usage error.
    struct Case {
        const char* env;  // nullptr: unset
        std::vector<const char*> args;
        std::optional<std::string> host;  // nullopt: a usage error
    } cases[] = {
        {nullptr, {}, "0.0.0.0"},
        {"", {}, "0.0.0.0"},
        {"::1", {}, "::1"},
        {"127.0.0.1", {"--host", "::"}, "::"},
        {nullptr, {"--host=[::1]"}, "::1"},
        {"not-an-address", {"--host", "127.0.0.1"}, "127.0.0.1"},
        {"not-an-address", {}, std::nullopt},
        {nullptr, {"--host", "localhost"}, std::nullopt},
        {nullptr, {"--host", ""}, std::nullopt},
    };
    for (const auto& c : cases) {
        // Each row sets or clears the variable itself, so nothing carries over from the row
        // before.
        if (c.env == nullptr) {
            ::unsetenv("AI_HTTP_HOST");
        } else {
            ::setenv("AI_HTTP_HOST", c.env, 1);
        }
        std::vector<const char*> argv{"veltrin-server"};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        auto parsed = parse_cli(static_cast<int>(argv.size()), argv.data());
        // Uses args[0] because the "--host=[::1]" row has no second argument.
        const std::string label =
            std::string(c.env ? c.env : "(unset)") + " " + (c.args.empty() ? "" : c.args[0]);
        if (c.host) {
            ASSERT_TRUE(std::holds_alternative<Cli>(parsed)) << label;
            EXPECT_EQ(std::get<Cli>(parsed).host, *c.host) << label;
        } else {
            ASSERT_TRUE(std::holds_alternative<CliExit>(parsed)) << label;
            EXPECT_EQ(std::get<CliExit>(parsed).status, 2) << label;
        }
    }
    ::unsetenv("AI_HTTP_HOST");
}

// The port likewise: the command line, else AI_HTTP_PORT, else 11000.
TEST(ParseCli, PortFromTheCommandLineThenTheEnvironment) {
    // The variable obeys the same rules as the option: "0x10", "70000" and " 80" are refused, yet
    // "0x10" is ignored when --port 80 is given.
    struct Case {
        const char* env;  // nullptr: unset
        std::vector<const char*> args;
        std::optional<std::uint16_t> port;  // nullopt: a usage error
    } cases[] = {
        {nullptr, {}, 11000},           {"", {}, 11000},
        {"12345", {}, 12345},           {"12345", {"--port", "80"}, 80},
        {"0x10", {"--port", "80"}, 80}, {"0x10", {}, std::nullopt},
        {"70000", {}, std::nullopt},    {" 80", {}, std::nullopt},
    };
    for (const auto& c : cases) {
        if (c.env == nullptr) {
            ::unsetenv("AI_HTTP_PORT");
        } else {
            ::setenv("AI_HTTP_PORT", c.env, 1);
        }
        std::vector<const char*> argv{"veltrin-server"};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        auto parsed = parse_cli(static_cast<int>(argv.size()), argv.data());
        // args[1] exists here in each row with arguments, and shows the port rather than the
        // option.
        const std::string label =
            std::string(c.env ? c.env : "(unset)") + " " + (c.args.empty() ? "" : c.args[1]);
        if (c.port) {
            ASSERT_TRUE(std::holds_alternative<Cli>(parsed)) << label;
            EXPECT_EQ(std::get<Cli>(parsed).port, *c.port) << label;
        } else {
            ASSERT_TRUE(std::holds_alternative<CliExit>(parsed)) << label;
            EXPECT_EQ(std::get<CliExit>(parsed).status, 2) << label;
        }
    }
    ::unsetenv("AI_HTTP_PORT");
}

}  // namespace
}  // namespace veltrin::app
