// The reload behind the console's restart call, on the server's real locks: what it replaces, in which
// order, and that it waits for running readers.

#include "http/console/config_reload.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "core/default_prompts.h"
#include "net/asio.h"
#include "support/run_blocking.h"
#include "unit/core/config_environment.h"

namespace veltrin::http {
namespace {

namespace fs = std::filesystem;
using veltrin::testing::run_blocking;

class ConfigReload : public veltrin::testing::ConfigEnvironment {
protected:
    void write_config(std::string_view text) {
        fs::create_directories(home() / ".veltrin");
        std::ofstream(home() / ".veltrin" / "config.json", std::ios::binary) << text;
    }
    static SharedConfig old_config() {
        auto config = std::make_shared<Config>();
        config->api_key = "old-key";
        return config;
    }
};

TEST_F(ConfigReload, ReplacesConfigAndEngineWithTheFile) {
    write_config(R"({"api_url": "http://127.0.0.1:9", "api_key": "new-key", "search_model_id": "m",
                     "timeout": 7, "http_api_key": "new-http-key"})");
    ConfigLock config(old_config());
    EngineLock client(nullptr);
    std::optional<Result<void>> reloaded;
    const auto log =
        veltrin::testing::capture_log([&] { reloaded = run_blocking(reload_config(config, client)); });
    ASSERT_TRUE(reloaded->has_value()) << reloaded->error().display();

    const SharedConfig now = **config.try_read();
    EXPECT_EQ(now->api_key, "new-key");
    EXPECT_EQ(now->http_api_key, "new-http-key");
    EXPECT_EQ(now->timeout, 7u);
    EXPECT_EQ(now->system_prompt, DEFAULT_SYSTEM_PROMPT);
    EXPECT_NE(**client.try_read(), nullptr);
    EXPECT_EQ(veltrin::testing::messages_at(log, "INFO"), std::vector<std::string>{"配置已成功重新加载"});
}

TEST_F(ConfigReload, AFileThatCannotBeUsedChangesNothing) {
    const SharedConfig old = old_config();
    for (const char* text : {static_cast<const char*>(nullptr),
                             R"({"api_url": "ftp://x", "api_key": "k", "search_model_id": "m"})"}) {
        SCOPED_TRACE(text ? text : "no file");
        if (text) write_config(text);
        ConfigLock config(old);
        EngineLock client(nullptr);
        auto reloaded = run_blocking(reload_config(config, client));
        ASSERT_FALSE(reloaded.has_value());
        EXPECT_EQ(reloaded.error().kind(), SearchError::Kind::Config);
        EXPECT_EQ(**config.try_read(), old);
        EXPECT_EQ(**client.try_read(), nullptr);
    }
}

TEST_F(ConfigReload, WaitsForReadersAndReplacesConfigBeforeTheEngine) {
    write_config(R"({"api_url": "http://127.0.0.1:9", "api_key": "new-key", "search_model_id": "m"})");
    const SharedConfig old = old_config();
    ConfigLock config(old);
    EngineLock client(nullptr);
    asio::io_context context;

    // A running search holds the engine; a request that only checked the key has already let go.
    auto engine_reader = client.try_read();
    ASSERT_TRUE(engine_reader.has_value());
    auto done = asio::co_spawn(context, reload_config(config, client), asio::use_future);
    context.poll();
    EXPECT_EQ((**config.try_read())->api_key, "new-key");
    EXPECT_EQ(**engine_reader, nullptr) << "the reader keeps the engine it holds";
    EXPECT_EQ(done.wait_for(std::chrono::seconds(0)), std::future_status::timeout);

    engine_reader.reset();
    context.restart();
    context.run();
    ASSERT_TRUE(done.get().has_value());
    EXPECT_NE(**client.try_read(), nullptr);
}

}  // namespace
}  // namespace veltrin::http
