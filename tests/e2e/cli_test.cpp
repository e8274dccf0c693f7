// The command line and exit statuses of the real binary.

#include <gtest/gtest.h>

#include "support/log_lines.h"
#include "support/process.h"

namespace veltrin::testing {
namespace {

using namespace std::chrono_literals;

// Both requests succeed with nothing but the base environment, in which a normal start fails for
// lack of AI_API_URL, so they are answered before any configuration is loaded.
TEST(Cli, HelpAndVersionGoToStdoutWithStatusZero) {
    TempDir home;
    auto help = run_process(server_path(), {"--help"}, base_env(home));
    EXPECT_EQ(help.exit_code, 0);
    EXPECT_TRUE(help.err.empty()) << help.err;
    // Each needle is looked up on its own with find, so the order and layout of the help text may
    // change freely, while the wording of these pieces may not.
    for (const char* needle : {"veltrin-server", "Veltrin Server with HTTP/SSE support", "--mode", "MODE",
                               "stdio", "运行模式：stdio（默认）或 http", "--port", "PORT", "11000",
                               "HTTP 服务器端口（仅 http 模式，默认: 11000）", "--host", "HOST",
                               "AI_HTTP_HOST", "--validate-config", "验证配置并退出", "--version"}) {
        EXPECT_NE(help.out.find(needle), std::string::npos) << needle;
    }
    for (const char* flag : {"--version", "-V"}) {
        auto version = run_process(server_path(), {flag}, base_env(home));
        EXPECT_EQ(version.exit_code, 0);
        // The whole output is compared, final newline included, so a new version number has to be
        // changed here as well.
        EXPECT_EQ(version.out, "veltrin-server 1.3.2\n");
    }
    EXPECT_EQ(run_process(server_path(), {"-h"}, base_env(home)).exit_code, 0);
}

// Status 2 is kept for a command line or address setting that cannot be parsed. A configuration
// that parses but cannot be used ends with status 1, as the later tests show.
TEST(Cli, UsageErrorsEndWithStatusTwoOnStderr) {
    TempDir home;
    // Every case needs at least one argument, because the failure messages below read args[0].
    const std::vector<std::vector<std::string>> cases = {
        {"--port", "70000"},
        {"--port", "-1"},
        {"--port", "abc"},
        {"--port"},
        {"-p", "80"},
        {"--bogus"},
        {"stray"},
        {"-m", "http"},
        // Only decimal digits make a port, and the flag takes no value.
        {"--port", "0x10"},
        {"--port", "1_0"},
        {"--port", "+"},
        {"--port", " 80"},
        {"--validate-config=true"},
        {"--validate-config=false"},
        // A listen address is an IP address, nothing else.
        {"--host"},
        {"--host", "localhost"},
        {"--host", "127.1"},
        {"--host", "[::1]:80"},
    };
    for (const auto& args : cases) {
        auto r = run_process(server_path(), args, base_env(home));
        EXPECT_EQ(r.exit_code, 2) << args[0];
        EXPECT_TRUE(r.out.empty()) << args[0] << ": " << r.out;
        EXPECT_FALSE(r.err.empty()) << args[0];
    }
    // The same settings from the environment: usage errors too, which name the variable.
    const struct {
        const char* variable;
        const char* value;
        const char* error;
    } from_env[] = {
        {"AI_HTTP_HOST", "example.invalid", "error: AI_HTTP_HOST: invalid address 'example.invalid'\n"},
        {"AI_HTTP_PORT", "http", "error: AI_HTTP_PORT: invalid value 'http'\n"},
    };
    for (const auto& c : from_env) {
        // A fresh copy for each case keeps the bad value of one variable out of the next run.
        Env env = base_env(home);
        env[c.variable] = c.value;
        // The base environment also lacks AI_API_URL, which alone would end with status 1. Getting
        // 2 shows that these variables are judged before that check.
        auto r = run_process(server_path(), {"--mode", "http"}, env);
        EXPECT_EQ(r.exit_code, 2) << r.err;
        // Only the start is fixed, so more text may follow the error line.
        EXPECT_TRUE(r.err.starts_with(c.error)) << r.err;
    }
}

// Covers both ends of the range, 0 and 65535, and two odd but valid spellings: a plus sign
// followed by digits and a leading zero. A lone plus sign is a usage error in the test above.
TEST(Cli, PortZeroIsAcceptedByTheParser) {
    TempDir home;
    // Parsing succeeds, so the run reaches configuration loading, which fails for lack of variables.
    for (const char* port : {"0", "65535", "+80", "010"}) {
        auto r = run_process(server_path(), {"--port", port, "--validate-config"}, base_env(home));
        // Status 1 rather than 2 is the proof that the port was accepted: a refused port would
        // have stopped the run earlier.
        EXPECT_EQ(r.exit_code, 1) << port;
        EXPECT_NE(r.err.find("Error: Config(\"缺少 AI_API_URL 环境变量或配置文件\")"), std::string::npos)
            << port << ": " << r.err;
    }
}

TEST(Cli, UnknownModeIsAConfigurationError) {
    TempDir home;
    // The mode is free text to the argument parser, so an unknown one is a configuration error
    // with status 1. The match is case-sensitive, and an empty mode is refused in both spellings
    // instead of falling back to stdio.
    struct Case {
        std::vector<std::string> args;
        const char* mode;
    } cases[] = {
        {{"--mode", "HTTP"}, "HTTP"},
        {{"--mode", "grpc"}, "grpc"},
        {{"--mode", ""}, ""},
        {{"--mode="}, ""},
    };
    for (const auto& [args, mode] : cases) {
        // The environment is complete, which leaves the mode as the only thing that can fail.
        auto r = run_process(server_path(), args, configured_env(home), "", 10s);
        EXPECT_EQ(r.exit_code, 1) << mode;
        EXPECT_TRUE(r.out.empty());
        const std::string expected =
            std::string("Error: Config(\"未知运行模式: ") + mode + "，支持的模式: stdio, http\")\n";
        // This must stop the test before the subtraction below: with a shorter stderr the unsigned
        // difference would wrap and substr would throw.
        ASSERT_GE(r.err.size(), expected.size()) << r.err;
        // Only the tail is compared, since log lines may come before the error.
        EXPECT_EQ(r.err.substr(r.err.size() - expected.size()), expected);
        // The error is reported once, by the final line only.
        EXPECT_TRUE(messages_at(parse_log(r.err), "ERROR").empty());
    }
}

TEST(Cli, MissingConfigurationEndsWithStatusOne) {
    TempDir home;
    auto r = run_process(server_path(), {}, base_env(home));
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_TRUE(r.out.empty()) << r.out;
    // The field other holds the stderr lines that are not log lines, so ordinary INFO lines do not
    // disturb this exact comparison.
    EXPECT_EQ(parse_log(r.err).other,
              std::vector<std::string>{"Error: Config(\"缺少 AI_API_URL 环境变量或配置文件\")"});
}

// A runtime that cannot start its threads is the fatal "Failed building the Runtime" with status 101,
// not an abort. The address space is limited so that thread stacks run out at a few hundred threads.
TEST(Cli, RuntimeThatCannotStartEndsWithStatus101) {
    if (built_with_thread_sanitizer) {
        GTEST_SKIP() << "ThreadSanitizer reserves terabytes of address space at start, far above the limit";
    }
    TempDir home;
    auto env = configured_env(home);
    // The limit below is 1 GiB, which leaves about 10.7 kB of address space for each of 100000
    // threads, too little for their stacks.
    env["VELTRIN_WORKER_THREADS"] = "100000";
    // prlimit sets the limit on itself and then executes the server in its place, so the status
    // and stderr are the server's own. The bare -- ends prlimit's options, which leaves
    // --validate-config to the server.
    auto r = run_process("/usr/bin/prlimit", {"--as=1073741824", "--", server_path(), "--validate-config"},
                         env, {}, 30s);
    EXPECT_EQ(r.exit_code, 101) << r.err;
    // Exact equality also shows that no log line was written before the failure.
    EXPECT_EQ(r.err, "Failed building the Runtime\n");
    EXPECT_TRUE(r.out.empty());
}

TEST(Cli, ValidateConfigPrintsTheSummaryAsInfoLines) {
    TempDir home;
    auto r = run_process(server_path(), {"--validate-config"}, configured_env(home));
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_TRUE(r.out.empty());
    const auto log = parse_log(r.err);
    EXPECT_TRUE(log.other.empty());
    const std::vector<std::string> summary = {
        "配置验证通过",         "API URL: http://127.0.0.1:9", "模型: search-model",
        "超时: 60秒",           "HTTP API Key: ***",           "SSE 心跳间隔: 30秒",
        "最大 SSE 连接数: 100", "最大请求体大小: 10 MB",       "会话超时: 1800秒",
    };
    const auto info = messages_at(log, "INFO");
    // Without this check a short log would put the iterator below before the start of the vector.
    ASSERT_GE(info.size(), summary.size());
    // The last nine INFO messages are compared, so other INFO lines may come first but none may
    // follow.
    EXPECT_EQ(std::vector<std::string>(info.end() - static_cast<long>(summary.size()), info.end()), summary);
    // The search covers all of stderr, not just the masked key line of the summary.
    EXPECT_EQ(r.err.find("a-key-of-our-own"), std::string::npos);
}

// The summary is logged at INFO, so this filter drops it and the exit status alone tells that the
// configuration is valid.
TEST(Cli, ValidateConfigUnderAWarnFilterWritesNothing) {
    TempDir home;
    auto env = configured_env(home);
    env["VELTRIN_LOG"] = "warn";
    auto r = run_process(server_path(), {"--validate-config"}, env);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, "");
}

TEST(Cli, ColoursUnlessNoColorIsNonEmpty) {
    TempDir home;
    auto env = configured_env(home);
    // Set but empty counts as not set, so colours stay on.
    env["NO_COLOR"] = "";
    auto coloured = run_process(server_path(), {"--validate-config"}, env);
    // The escape codes switch to green and back, and the padding space before INFO lies inside the
    // coloured part.
    EXPECT_NE(coloured.err.find("\x1b[32m INFO\x1b[0m 配置验证通过"), std::string::npos) << coloured.err;
    env["NO_COLOR"] = "1";
    auto plain = run_process(server_path(), {"--validate-config"}, env);
    EXPECT_EQ(plain.err.find('\x1b'), std::string::npos);
}

}  // namespace
}  // namespace veltrin::testing
