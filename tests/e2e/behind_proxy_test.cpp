// Running as one of several instances through the real binary: one configuration file shared by
// instances that pick up each other's console saves, and X-Forwarded-For believed only from a proxy the
// settings name.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "support/fake_provider.h"
#include "support/http_server.h"
#include "support/process.h"
#include "support/raw_connection.h"
#include "support/wait_until.h"
#include "veltrin/build_info.h"

namespace veltrin::testing {
namespace {

const std::string KEY = "shared-key";

using Server = HttpServer;

// The number of times `needle` is in the server's log so far.
std::size_t times_logged(Server& server, const std::string& needle) {
    const std::string text = server.child().stderr_text();
    std::size_t n = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
}

// Waits (bounded) until `needle` is in the server's log more than `seen` times.
bool wait_for_more(Server& server, const std::string& needle, std::size_t seen) {
    return wait_until([&] { return times_logged(server, needle) > seen; }, std::chrono::seconds(15));
}

std::string file_record(const std::string& api_url, const std::string& model) {
    return R"({"api_url": ")" + api_url + R"(", "api_key": "sk-file", "search_model_id": ")" + model +
           R"(", "max_query_plan": 1, "http_api_key": ")" + KEY + R"(", "admin_password": "s3cret-admin"})";
}

// The model the provider was last asked for after one search through `port`.
std::string model_of_search(FakeProvider& provider, std::uint16_t port) {
    const std::size_t before = provider.request_count();
    const std::string answer =
        fetch(port, "POST", "/api/search", "Authorization: Bearer " + KEY + "\r\n", R"({"query":"天气"})");
    EXPECT_EQ(status_of(answer), 200) << answer;
    const auto requests = provider.requests();
    return requests.size() > before ? requests.back().model() : std::string("(no request)");
}

// The cookie a sign-in set, as a Cookie header line.
std::string sign_in(std::uint16_t port, const std::string& password) {
    const std::string answer = fetch(port, "POST", "/api/auth/login", "", R"({"key":")" + password + R"("})");
    EXPECT_EQ(status_of(answer), 200) << answer;
    const auto at = answer.find("Set-Cookie: ");
    if (at == std::string::npos) return "";
    const auto end = answer.find(';', at);
    return "Cookie: " + answer.substr(at + 12, end - at - 12) + "\r\n";
}

TEST(SharedConfig, InstancesWithTheWatchPickUpAnotherInstancesSave) {
    FakeProvider provider([](const RecordedRequest& r) { return Reply::answer(r, "ok"); });
    TempDir home;
    std::filesystem::create_directories(home.path() / ".veltrin");
    const auto file = home.path() / ".veltrin" / "config.json";
    std::ofstream(file) << file_record(provider.url(), "model-a");

    // Two instances on one profile folder: `saver` (without the watch: it behaves as a single server does)
    // saves through its console; `watcher` looks at the file every second.
    Server saver(base_env(home), free_loopback_port());
    Env watching = base_env(home);
    watching["AI_CONFIG_WATCH_SECONDS"] = "1";
    Server watcher(watching, free_loopback_port());
    ASSERT_TRUE(saver.wait_ready()) << saver.child().stderr_text();
    ASSERT_TRUE(watcher.wait_ready()) << watcher.child().stderr_text();
    EXPECT_EQ(model_of_search(provider, watcher.port()), "model-a");

    const std::string cookie = sign_in(saver.port(), "s3cret-admin");
    const std::string save =
        R"({"api_url": ")" + provider.url() +
        R"(", "api_key": "sk-file", "search_model_id": "model-b", "timeout": 30, "stream": true,
            "filter_thinking": true, "analysis_retry_count": 1, "search_retry_count": 0, "log_level": "INFO",
            "max_query_plan": 1, "http_api_key": ")" +
        KEY + R"(", "admin_password": "s3cret-admin"})";
    const std::size_t reloads = times_logged(watcher, "配置已成功重新加载");
    const std::string saved = fetch(saver.port(), "POST", "/api/config", cookie, save);
    ASSERT_EQ(status_of(saved), 200) << saved;

    // The watcher reloads on its own; the saver, without the watch and not asked to reload, keeps running
    // what it started with.
    ASSERT_TRUE(wait_for_more(watcher, "配置已成功重新加载", reloads)) << watcher.child().stderr_text();
    EXPECT_EQ(model_of_search(provider, watcher.port()), "model-b");
    EXPECT_EQ(model_of_search(provider, saver.port()), "model-a");

    // A file that fails validation is logged, and the running configuration stays.
    const std::string refused = "共享配置文件未能加载，继续使用当前配置";
    for (const std::string& bad : {std::string(R"({"api_url": "http://x", "api_key": "k"})"),
                                   std::string("{not json"), file_record("ftp://nowhere", "model-c")}) {
        const std::size_t before = times_logged(watcher, refused);
        {
            std::ofstream out(file.string() + ".next");
            out << bad;
        }
        std::filesystem::rename(file.string() + ".next", file);
        ASSERT_TRUE(wait_for_more(watcher, refused, before)) << bad << "\n" << watcher.child().stderr_text();
        EXPECT_EQ(model_of_search(provider, watcher.port()), "model-b") << bad;
    }
    EXPECT_EQ(saver.child().stderr_text().find(refused), std::string::npos);
}

TEST(SharedConfig, AWatchPeriodThatIsNotANumberStopsTheStart) {
    TempDir home;
    Env env = configured_env(home);
    env["AI_CONFIG_WATCH_SECONDS"] = "soon";
    const ProcessResult result =
        run_process(server_path(), {"--mode", "http", "--port", std::to_string(free_loopback_port())}, env);
    EXPECT_EQ(result.exit_code, 1) << result.err;
    EXPECT_NE(result.err.find("AI_CONFIG_WATCH_SECONDS"), std::string::npos) << result.err;
}

// The console lets only loopback clients sign in with the default password. A proxy on the same machine
// makes every client loopback; the proxy's X-Forwarded-For tells who it is, and is believed only from a
// proxy the settings name.
TEST(ForwardedFor, DecidesTheClientOnlyFromATrustedProxy) {
    const std::string password(build_info::DEFAULT_ACCESS_KEY);
    const struct {
        const char* name;
        std::optional<std::string> trusted;
        std::string header;
        int status;
    } cases[] = {
        {"no setting, no header", std::nullopt, "", 200},
        {"no setting: the header is ignored", std::nullopt, "X-Forwarded-For: 203.0.113.9\r\n", 200},
        {"another proxy trusted: ignored", "10.0.0.2", "X-Forwarded-For: 203.0.113.9\r\n", 200},
        {"trusted, a remote client", "127.0.0.1", "X-Forwarded-For: 203.0.113.9\r\n", 403},
        {"trusted, a chain ending remote", "127.0.0.1, ::1", "X-Forwarded-For: 127.0.0.1, 203.0.113.9\r\n",
         403},
        {"trusted, a local client", "127.0.0.1", "X-Forwarded-For: 127.0.0.1\r\n", 200},
        // A proxy that does not say usably who its client is: nobody known, never loopback.
        {"trusted, no header", "127.0.0.1", "", 403},
        {"trusted, address and port", "127.0.0.1", "X-Forwarded-For: 203.0.113.9:50123\r\n", 403},
        {"trusted, only Forwarded", "127.0.0.1", "Forwarded: for=203.0.113.9\r\n", 403},
        {"trusted, garbage", "127.0.0.1", "X-Forwarded-For: unknown\r\n", 403},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir home;
        Env env = configured_env(home);
        if (c.trusted) env["AI_HTTP_TRUSTED_PROXIES"] = *c.trusted;
        Server server(env, free_loopback_port());
        ASSERT_TRUE(server.wait_ready()) << server.child().stderr_text();
        const std::string answer =
            fetch(server.port(), "POST", "/api/auth/login", c.header, R"({"key":")" + password + R"("})");
        EXPECT_EQ(status_of(answer), c.status) << answer;
    }
}

// Listening on "::" (both families), the proxy on 127.0.0.1 reaches the server through the IPv6 socket;
// it is still the proxy listed as 127.0.0.1, so its remote clients are remote.
TEST(ForwardedFor, ADualStackListenerKnowsTheProxyByItsAddress) {
    const std::string password(build_info::DEFAULT_ACCESS_KEY);
    TempDir home;
    Env env = configured_env(home);
    env["AI_HTTP_TRUSTED_PROXIES"] = "127.0.0.1";
    Server server(env, free_loopback_port(), {}, {"--host", "::"});
    ASSERT_TRUE(server.wait_ready()) << server.child().stderr_text();
    const struct {
        std::string header;
        int status;
    } cases[] = {
        {"X-Forwarded-For: 203.0.113.9\r\n", 403},
        {"X-Forwarded-For: ::ffff:203.0.113.9\r\n", 403},
        {"X-Forwarded-For: 127.0.0.1\r\n", 200},
    };
    for (const auto& c : cases) {
        const std::string answer =
            fetch(server.port(), "POST", "/api/auth/login", c.header, R"({"key":")" + password + R"("})");
        EXPECT_EQ(status_of(answer), c.status) << c.header << answer;
    }
}

TEST(ForwardedFor, AnAddressListThatIsNotOneStopsTheStart) {
    TempDir home;
    Env env = configured_env(home);
    env["AI_HTTP_TRUSTED_PROXIES"] = "nginx.local";
    const ProcessResult result =
        run_process(server_path(), {"--mode", "http", "--port", std::to_string(free_loopback_port())}, env);
    EXPECT_EQ(result.exit_code, 1) << result.err;
    EXPECT_NE(result.err.find("AI_HTTP_TRUSTED_PROXIES"), std::string::npos) << result.err;
}

}  // namespace
}  // namespace veltrin::testing
