// The reload behind the console's restart call: what it builds from the file, and how the server's live
// settings hand it to new requests while running ones keep theirs.

#include "http/console/config_reload.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "core/default_prompts.h"
#include "http/app_state.h"
#include "unit/core/config_environment.h"

namespace veltrin::http {
namespace {

namespace fs = std::filesystem;

class ConfigReload : public veltrin::testing::ConfigEnvironment {
protected:
    fs::path file() const { return home() / ".veltrin" / "config.json"; }
    // The mode is set after writing, so it does not depend on the umask. The default of 0600 keeps
    // the warning about readable files out of tests that are not about it.
    void write_config(std::string_view text, fs::perms mode = fs::perms(0600)) {
        fs::create_directories(home() / ".veltrin");
        std::ofstream(file(), std::ios::binary) << text;
        fs::permissions(file(), mode);
    }
    static SharedConfig old_config() {
        auto config = std::make_shared<Config>();
        config->api_key = "old-key";
        return config;
    }
};

TEST_F(ConfigReload, BuildsConfigAndEngineFromTheFile) {
    write_config(R"({"api_url": "http://127.0.0.1:9", "api_key": "new-key", "search_model_id": "m",
                     "timeout": 7, "http_api_key": "new-http-key"})");
    Result<ReloadedSettings> reloaded = load_reloaded_settings();
    ASSERT_TRUE(reloaded.has_value()) << reloaded.error().display();
    EXPECT_EQ(reloaded->config->api_key, "new-key");
    EXPECT_EQ(reloaded->config->http_api_key, "new-http-key");
    EXPECT_EQ(reloaded->config->timeout, 7u);
    // The file has no system_prompt, so the built-in one must fill in.
    EXPECT_EQ(reloaded->config->system_prompt, DEFAULT_SYSTEM_PROMPT);
    EXPECT_NE(reloaded->client, nullptr);
}

TEST_F(ConfigReload, AFileThatCannotBeUsedIsAnError) {
    // The order matters: the null case runs first, while no file exists, because nothing removes
    // the file that the second case writes.
    for (const char* text : {static_cast<const char*>(nullptr),
                             R"({"api_url": "ftp://x", "api_key": "k", "search_model_id": "m"})"}) {
        SCOPED_TRACE(text ? text : "no file");
        if (text) write_config(text);
        Result<ReloadedSettings> reloaded = load_reloaded_settings();
        ASSERT_FALSE(reloaded.has_value());
        EXPECT_EQ(reloaded.error().kind(), SearchError::Kind::Config);
    }
}

// Each reload that puts a file others may read in use says so, as the start does.
TEST_F(ConfigReload, AFileOthersMayReadIsReloadedWithAWarning) {
    write_config(R"({"api_url": "http://127.0.0.1:9", "api_key": "k", "search_model_id": "m"})",
                 fs::perms(0644));
    // Two rounds on the same file show that the warning is repeated and not given just once per
    // process.
    for (int reload = 0; reload < 2; ++reload) {
        // Declared outside the lambda so that it outlives the capture and can be asserted in the
        // test itself.
        Result<ReloadedSettings> reloaded;
        const auto log = veltrin::testing::capture_log([&] { reloaded = load_reloaded_settings(); });
        ASSERT_TRUE(reloaded.has_value()) << reloaded.error().display();
        // Comparing the whole list also demands exactly one warning per reload.
        EXPECT_EQ(veltrin::testing::messages_at(log, "WARN"),
                  std::vector<std::string>{"配置文件 " + file().string() +
                                           " 的权限为 0644，其他用户可以读取其中的密钥，请执行: chmod 600 " +
                                           file().string()});
    }
    // Only the mode changes here and the content stays, so the mode alone must decide whether
    // there is a warning.
    fs::permissions(file(), fs::perms(0600));
    // An ASSERT inside the lambda leaves only the lambda, so the check on the log below still runs
    // after a failure.
    const auto quiet =
        veltrin::testing::capture_log([] { ASSERT_TRUE(load_reloaded_settings().has_value()); });
    EXPECT_TRUE(veltrin::testing::messages_at(quiet, "WARN").empty());
}

// A request keeps the pair it took; the replacement is what later requests see, and it never waits.
TEST(LiveSettings, ARequestKeepsWhatItTookWhileLaterOnesSeeTheReplacement) {
    auto old_config = std::make_shared<Config>();
    old_config->search_model_id = "old";
    // No engine client is needed, as the test reads only the config.
    LiveSettings live(Settings{old_config, nullptr});
    // The shared pointer keeps this pair alive, so it can still be read after replace() has put
    // another in its place.
    const std::shared_ptr<const Settings> running = live.current();
    auto new_config = std::make_shared<Config>();
    new_config->search_model_id = "new";
    live.replace(Settings{new_config, nullptr});
    EXPECT_EQ(running->config->search_model_id, "old");
    EXPECT_EQ(live.current()->config->search_model_id, "new");
}

}  // namespace
}  // namespace veltrin::http
