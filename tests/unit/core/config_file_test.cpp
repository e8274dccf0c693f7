// The configuration file: typed decoding, the written form, and the load and save steps.

#include "core/config_file.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "config_environment.h"
#include "core/default_access_key.h"
#include "core/default_prompts.h"
#include "core/environment.h"
#include "core/load_config.h"
#include "platform/files.h"

namespace veltrin::testing {
namespace {

namespace fs = std::filesystem;
using detail::parse_config_file;
using detail::serialize_config_file;

// The three keys that have no default. Tests also compare the file on disk with this exact text:
// its spacing differs from the program's own written form, so any rewrite would be noticed.
constexpr const char* MINIMAL = R"({"api_url": "http://x", "api_key": "k", "search_model_id": "m"})";

// The same record as MINIMAL, with everything else left at the struct's member defaults. Comparing
// a parsed file with it therefore checks that the parser and the struct agree on those defaults.
ConfigFile minimal_file() {
    ConfigFile f;
    f.api_url = "http://x";
    f.api_key = "k";
    f.search_model_id = "m";
    return f;
}

// Every field is set, many to an edge: the largest u32 and u64, empty texts, control characters,
// quotes and non-ASCII text. Saving and loading must accept it all, although values such as 7
// search retries or 5000 queries are brought into range later, by Config::from_file.
ConfigFile full_file() {
    ConfigFile f;
    f.api_url = "https://api.example.test/v1";
    f.api_key = "sk-\"quoted\"\\back";
    f.search_model_id = "搜索-model";
    // Empty is not the same as absent: the key is written with "" and must come back that way.
    f.analysis_model_id = "";
    // The highest timeout the checks allow; 301 would make every save of this record fail.
    f.timeout = 300;
    f.stream = false;
    f.filter_thinking = false;
    f.retry_count = 4294967295u;
    f.analysis_retry_count = 0;
    f.search_retry_count = 7;
    f.log_level = "debug";
    f.max_query_plan = 5000;
    f.http_api_key = "钥匙\ttab";
    f.admin_password = "p\x01\x1f\x7f/";
    f.system_prompt = "第一行\n时间: {current_time}\r\n";
    f.split_prompt = "";
    f.http_max_body_size = 0;
    f.max_buffer_size = 18446744073709551615ull;
    f.max_query_length = 100;
    return f;
}

std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Private, as the console writes it: a file others may read adds a warning to the log.
void write_text(const fs::path& path, std::string_view text) {
    fs::create_directories(path.parent_path());
    // The temporary stream is closed at the end of this statement, so the text is on disk before
    // the mode is changed.
    std::ofstream(path, std::ios::binary) << text;
    fs::permissions(path, fs::perms(0600));
}

unsigned mode_of(const fs::path& path) {
    struct stat info {};
    EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
    // The mask drops the file type and keeps the permission bits with the set-id and sticky bits:
    // 0100600 becomes 0600.
    return info.st_mode & 07777;
}

TEST(ConfigFileParse, OnlyRequiredKeysGiveTheFileDefaults) {
    auto parsed = parse_config_file(MINIMAL);
    ASSERT_TRUE(parsed.has_value()) << parsed.error();
    EXPECT_EQ(parsed->timeout, 180u);
    EXPECT_EQ(parsed->max_query_plan, 10u);
    EXPECT_TRUE(parsed->stream);
    EXPECT_TRUE(parsed->filter_thinking);
    EXPECT_EQ(parsed->retry_count, 1u);
    EXPECT_EQ(parsed->analysis_retry_count, 1u);
    // Unlike the other two retry counts, this one starts at 0.
    EXPECT_EQ(parsed->search_retry_count, 0u);
    EXPECT_EQ(parsed->log_level, "INFO");
    EXPECT_EQ(parsed->http_api_key, default_access_key());
    EXPECT_EQ(parsed->admin_password, default_access_key());
    EXPECT_EQ(parsed->analysis_model_id, std::nullopt);
    EXPECT_EQ(parsed->system_prompt, std::nullopt);
    EXPECT_EQ(parsed->split_prompt, std::nullopt);
    EXPECT_EQ(parsed->http_max_body_size, std::nullopt);
    EXPECT_EQ(parsed->max_buffer_size, std::nullopt);
    EXPECT_EQ(parsed->max_query_length, std::nullopt);
    EXPECT_EQ(*parsed, minimal_file());
}

// Null stands for "not given" only where a field is optional. For a field with a default, such as
// timeout, null is an error, as the table of the next test shows.
TEST(ConfigFileParse, NullOptionalsAreAbsentAndUnknownKeysIgnored) {
    auto parsed = parse_config_file(R"({"api_url": "http://x", "api_key": "k", "search_model_id": "m",
        "analysis_model_id": null, "system_prompt": null, "split_prompt": null, "http_max_body_size": null,
        "max_buffer_size": null, "max_query_length": null, "unknown": {"nested": [1, 2, null]}, "x": null})");
    ASSERT_TRUE(parsed.has_value()) << parsed.error();
    EXPECT_EQ(*parsed, minimal_file());
}

// Messages are compared in full, position included. Lines count from 1, and the column is the
// number of characters read on that line. A missing key is noticed at the closing brace, so the
// 32-character text without search_model_id gives column 32. A duplicate is noticed at the end of
// the second key, and a bad number at its last digit. Empty input has read nothing and gives
// column 0.
TEST(ConfigFileParse, ErrorsNameTheProblemAndItsPosition) {
    struct Case {
        std::string text;
        std::string error;
    } cases[] = {
        {"{\n  \"api_url\": \"http://x\",\n  \"search_model_id\": \"m\"\n}",
         "missing field `api_key` at line 4 column 1"},
        {R"({"api_url": "a", "api_key": "k"})", "missing field `search_model_id` at line 1 column 32"},
        {R"({"api_url":"a","api_url":"b","api_key":"k","search_model_id":"m"})",
         "duplicate field `api_url` at line 1 column 24"},
        {R"({"api_url":"a","api_key":"k","search_model_id":"m","timeout":1,"timeout":2})",
         "duplicate field `timeout` at line 1 column 72"},
        {R"({"api_url":"a","api_key":"k","search_model_id":"m","timeout":"60"})",
         "invalid type: string \"60\", expected u64 at line 1 column 65"},
        {R"({"api_url":"a","api_key":"k","search_model_id":"m","timeout":-1})",
         "invalid value: integer `-1`, expected u64 at line 1 column 63"},
        {R"({"api_url":"a","api_key":"k","search_model_id":"m","timeout":1.5})",
         "invalid type: floating point `1.5`, expected u64 at line 1 column 64"},
        {R"({"api_url":"a","api_key":"k","search_model_id":"m","retry_count":4294967296})",
         "invalid value: integer `4294967296`, expected u32 at line 1 column 75"},
        {R"({"api_url":"a","api_key":"k","search_model_id":"m","timeout":null})",
         "invalid type: null, expected u64 at line 1 column 65"},
        {R"({"api_url":null,"api_key":"k","search_model_id":"m"})",
         "invalid type: null, expected a string at line 1 column 15"},
        {R"({"api_url":"a","api_key":"k","search_model_id":"m","stream":"true"})",
         "invalid type: string \"true\", expected a boolean at line 1 column 66"},
        {R"({"api_url":"a","api_key":"k","search_model_id":5})",
         "invalid type: integer `5`, expected a string at line 1 column 48"},
        {R"({"api_url":"a","api_key":"k","search_model_id":"m"} {})",
         "trailing characters at line 1 column 53"},
        {R"({"api_url":"a","api_key":"k","search_model_id":"m"}x)",
         "trailing characters at line 1 column 52"},
        {"", "EOF while parsing a value at line 1 column 0"},
        {"  \n ", "EOF while parsing a value at line 2 column 1"},
        {R"("text")", "invalid type: string \"text\", expected struct ConfigFile at line 1 column 6"},
        {R"(["a", "k"])",
         "invalid length 2, expected struct ConfigFile with 19 elements at line 1 column 10"},
    };
    for (const auto& c : cases) {
        auto parsed = parse_config_file(c.text);
        ASSERT_FALSE(parsed.has_value()) << c.text;
        EXPECT_EQ(parsed.error(), c.error) << c.text;
    }
}

// The program writes no final line feed, but a file edited by hand usually has one, so white space
// around the object must not count as trailing characters.
TEST(ConfigFileParse, TrailingWhiteSpaceIsAccepted) {
    EXPECT_TRUE(parse_config_file(std::string(MINIMAL) + " \t\r\n\n").has_value());
    EXPECT_TRUE(parse_config_file(std::string("\n  ") + MINIMAL).has_value());
}

// The whole text is compared, which pins the key order and the two-space indent. Optional fields
// without a value are left out, not written as null.
TEST(ConfigFileWrite, WrittenFormIsPrettyInFieldOrderWithoutFinalLineFeed) {
    const std::string key(default_access_key());
    const std::string expected =
        "{\n"
        "  \"api_url\": \"http://x\",\n"
        "  \"api_key\": \"k\",\n"
        "  \"search_model_id\": \"m\",\n"
        "  \"timeout\": 180,\n"
        "  \"stream\": true,\n"
        "  \"filter_thinking\": true,\n"
        "  \"retry_count\": 1,\n"
        "  \"analysis_retry_count\": 1,\n"
        "  \"search_retry_count\": 0,\n"
        "  \"log_level\": \"INFO\",\n"
        "  \"max_query_plan\": 10,\n"
        "  \"http_api_key\": \"" +
        key +
        "\",\n"
        "  \"admin_password\": \"" +
        key +
        "\"\n"
        "}";
    EXPECT_EQ(serialize_config_file(minimal_file()), expected);
}

TEST(ConfigFileWrite, OptionalsInTableOrderAndTextEscapedOnlyWhereNeeded) {
    const std::string text = serialize_config_file(full_file());
    // Only what JSON requires is escaped: quotes, backslashes and control characters below 0x20,
    // with short forms such as \t where they exist and lower-case hex otherwise. The byte 0x7f,
    // the slash and the Chinese text stay as they are. Of the optional keys, analysis_model_id
    // stands next to the other model id and the rest follow admin_password.
    const std::string expected =
        "{\n"
        "  \"api_url\": \"https://api.example.test/v1\",\n"
        "  \"api_key\": \"sk-\\\"quoted\\\"\\\\back\",\n"
        "  \"search_model_id\": \"搜索-model\",\n"
        "  \"analysis_model_id\": \"\",\n"
        "  \"timeout\": 300,\n"
        "  \"stream\": false,\n"
        "  \"filter_thinking\": false,\n"
        "  \"retry_count\": 4294967295,\n"
        "  \"analysis_retry_count\": 0,\n"
        "  \"search_retry_count\": 7,\n"
        "  \"log_level\": \"debug\",\n"
        "  \"max_query_plan\": 5000,\n"
        "  \"http_api_key\": \"钥匙\\ttab\",\n"
        "  \"admin_password\": \"p\\u0001\\u001f\x7f/\",\n"
        "  \"system_prompt\": \"第一行\\n时间: {current_time}\\r\\n\",\n"
        "  \"split_prompt\": \"\",\n"
        "  \"http_max_body_size\": 0,\n"
        "  \"max_buffer_size\": 18446744073709551615,\n"
        "  \"max_query_length\": 100\n"
        "}";
    EXPECT_EQ(text, expected);
}

// The largest u64 in the full record would come back changed if numbers passed through a double on
// the way, since a double cannot hold 18446744073709551615 exactly.
TEST(ConfigFileWrite, RoundTripsThroughTheReader) {
    for (const ConfigFile& original : {minimal_file(), full_file()}) {
        auto back = parse_config_file(serialize_config_file(original));
        ASSERT_TRUE(back.has_value()) << back.error();
        EXPECT_EQ(*back, original);
    }
}

TEST(ConfigFileWrite, CompactFormHasTheSameKeysOnOneLine) {
    // The first 71 characters reach just past the 180 of the timeout, which is enough to show the
    // order and the missing spaces.
    EXPECT_EQ(to_compact_json(minimal_file()).substr(0, 71),
              R"({"api_url":"http://x","api_key":"k","search_model_id":"m","timeout":180)");
    ConfigFile f = minimal_file();
    f.system_prompt = "行";
    const std::string compact = to_compact_json(f);
    EXPECT_EQ(compact.find('\n'), std::string::npos);
    // The closing brace is part of the searched text, so system_prompt must follow admin_password
    // directly and be the last key.
    EXPECT_NE(compact.find(R"("admin_password":")" + std::string(default_access_key()) +
                           R"(","system_prompt":"行"})"),
              std::string::npos)
        << compact;
}

class ConfigFileOnDisk : public ConfigEnvironment {
protected:
    // Built from the temporary home and not from config_folder(), so that the tests have an
    // expected location independent of the code they check.
    fs::path folder() const { return home() / ".veltrin"; }
    fs::path file() const { return folder() / "config.json"; }
};

TEST_F(ConfigFileOnDisk, LocationFollowsHome) {
    EXPECT_EQ(config_folder(), home() / ".veltrin");
    EXPECT_EQ(config_file_path(), home() / ".veltrin" / "config.json");
}

TEST_F(ConfigFileOnDisk, SaveCreatesAPrivateFolderAndFileAndLogsThePath) {
    // Declared outside the lambda because capture_log returns only the log lines; the lambda fills
    // it in.
    Result<void> saved;
    const auto log = capture_log([&] { saved = save_config_file(full_file()); });
    ASSERT_TRUE(saved.has_value()) << saved.error().display();
    EXPECT_EQ(mode_of(folder()), 0700u);
    EXPECT_EQ(mode_of(file()), 0600u);
    // The disk holds exactly the serialised text, with nothing added by the save.
    EXPECT_EQ(read_text(file()), serialize_config_file(full_file()));
    EXPECT_EQ(messages_at(log, "INFO"),
              std::vector<std::string>{"配置已保存到: \"" + file().string() + "\""});
    // Nothing but config.json is left behind (no temporary file).
    EXPECT_EQ(std::distance(fs::directory_iterator(folder()), fs::directory_iterator()), 1);

    auto loaded = load_config_file();
    ASSERT_TRUE(loaded.has_value()) << loaded.error().display();
    // The out-of-range values of the full record come back unchanged: loading does not adjust
    // them.
    EXPECT_EQ(*loaded, full_file());
}

TEST_F(ConfigFileOnDisk, SaveReplacesAnExistingFileAndTightensItsMode) {
    // The old content is far longer than the new, so a save that wrote over it in place without
    // shortening it would leave a visible tail.
    write_text(file(), std::string(100000, ' ') + "{}");
    // write_text has just set 0600; the mode is opened up again so that the save has something to
    // tighten.
    fs::permissions(file(), fs::perms(0644));
    ASSERT_TRUE(save_config_file(minimal_file()).has_value());
    EXPECT_EQ(read_text(file()), serialize_config_file(minimal_file()));
    EXPECT_EQ(mode_of(file()), 0600u);
}

TEST_F(ConfigFileOnDisk, SavingAnAbsentPromptDropsTheKeyAndReloadsAsTheDefault) {
    ConfigFile f = minimal_file();
    f.analysis_model_id = "a";
    f.system_prompt = "x {current_time}";
    ASSERT_TRUE(save_config_file(f).has_value());
    // The first save wrote both keys. Resetting the fields and saving again must remove them from
    // the file, so the record is written afresh and not merged with what was there.
    f.analysis_model_id.reset();
    f.system_prompt.reset();
    ASSERT_TRUE(save_config_file(f).has_value());
    const std::string text = read_text(file());
    EXPECT_EQ(text.find("analysis_model_id"), std::string::npos);
    EXPECT_EQ(text.find("system_prompt"), std::string::npos);
    auto loaded = load_config_file();
    ASSERT_TRUE(loaded.has_value());
    // An absent prompt becomes the built-in one only at this step; in the file record it stays
    // empty.
    EXPECT_EQ(Config::from_file(*loaded).system_prompt, DEFAULT_SYSTEM_PROMPT);
}

TEST_F(ConfigFileOnDisk, InvalidRecordIsNeverWritten) {
    ConfigFile f = minimal_file();
    f.api_url = "ftp://x";
    auto saved = save_config_file(f);
    ASSERT_FALSE(saved.has_value());
    EXPECT_EQ(saved.error(), SearchError::config("API URL 必须以 http:// 或 https:// 开头"));
    // The record is checked before the disk is touched, so not even the folder has been created.
    EXPECT_FALSE(fs::exists(folder()));

    ASSERT_TRUE(save_config_file(minimal_file()).has_value());
    f = minimal_file();
    // Zero is just below the allowed 1 to 300 seconds. This second half repeats the check with a
    // good file in place, which must survive the refused save.
    f.timeout = 0;
    saved = save_config_file(f);
    ASSERT_FALSE(saved.has_value());
    EXPECT_EQ(saved.error(), SearchError::config("超时时间必须在 1-300 秒之间"));
    EXPECT_EQ(read_text(file()), serialize_config_file(minimal_file()));
}

TEST_F(ConfigFileOnDisk, SaveReportsAFolderThatCannotBeCreated) {
    // A plain file takes the folder's name, and creating the folder then fails with EEXIST, which
    // is error 17.
    write_text(folder(), "a plain file where the folder should be");
    auto saved = save_config_file(minimal_file());
    ASSERT_FALSE(saved.has_value());
    EXPECT_EQ(saved.error(), SearchError::config("创建配置目录失败: File exists (os error 17)"));
}

TEST_F(ConfigFileOnDisk, TextThatIsNotUtf8CannotBeSerialised) {
    ConfigFile f = minimal_file();
    // The bad byte comes after the four letters of "pass", hence index 4 in the message.
    f.admin_password = "pass\xff";
    auto saved = save_config_file(f);
    ASSERT_FALSE(saved.has_value());
    EXPECT_EQ(saved.error(), SearchError::config("序列化配置失败: invalid UTF-8 byte at index 4: 0xFF"));
    EXPECT_FALSE(fs::exists(file()));
}

TEST_F(ConfigFileOnDisk, SaveReportsAFileThatCannotBeReplaced) {
    // Puts a folder that is not empty where config.json belongs. The save can write its temporary
    // file, but it cannot replace the folder with it.
    fs::create_directories(file() / "inside");
    auto saved = save_config_file(minimal_file());
    ASSERT_FALSE(saved.has_value());
    EXPECT_EQ(saved.error(), SearchError::config("写入配置文件失败: Is a directory (os error 21)"));
    EXPECT_TRUE(fs::is_directory(file() / "inside"));
    // The single entry is the folder itself, so the temporary file was removed after the failure.
    EXPECT_EQ(std::distance(fs::directory_iterator(folder()), fs::directory_iterator()), 1);
}

// Root passes every permission check, and CI runs as root: the save then runs with the file-system
// identity of an ordinary user (setfsuid applies to this thread only and is undone afterwards).
class AsOrdinaryUser {
public:
    static constexpr uid_t NOBODY = 65534;
    // setfsuid returns the identity that was in force before the call, so one call both switches
    // and remembers what to restore.
    AsOrdinaryUser() : previous_(static_cast<uid_t>(::setfsuid(NOBODY))) {}
    ~AsOrdinaryUser() { ::setfsuid(previous_); }
    AsOrdinaryUser(const AsOrdinaryUser&) = delete;
    AsOrdinaryUser& operator=(const AsOrdinaryUser&) = delete;
    // setfsuid reports no failure itself: ask for the current identity.
    bool active() const { return static_cast<uid_t>(::setfsuid(static_cast<uid_t>(-1))) == NOBODY; }

private:
    uid_t previous_;
};

TEST_F(ConfigFileOnDisk, SaveReportsAFolderWithoutWritePermission) {
    fs::create_directories(folder());
    write_text(file(), MINIMAL);
    // 0500 lets the owner list and enter the folder but create nothing in it, which blocks the
    // temporary file and so the whole save.
    fs::permissions(folder(), fs::perms(0500));
    // The ordinary user may pass through the home folder, not write into the configuration folder.
    fs::permissions(home(), fs::perms(0711));
    Result<void> saved;
    {
        // Left empty when the tests do not run as root: the folder's mode is then enough to refuse
        // the write.
        std::optional<AsOrdinaryUser> user;
        if (::geteuid() == 0) {
            user.emplace();
            if (!user->active()) GTEST_SKIP() << "cannot take an ordinary file-system identity";
        }
        // The identity is dropped when this block ends. The chmod that follows needs the owner's
        // rights again, so it must stay outside the block.
        saved = save_config_file(full_file());
    }
    // Restored before the first ASSERT, so that a failing test still leaves a folder which can be
    // emptied and removed.
    fs::permissions(folder(), fs::perms(0700));
    ASSERT_FALSE(saved.has_value());
    EXPECT_EQ(saved.error(), SearchError::config("写入配置文件失败: Permission denied (os error 13)"));
    EXPECT_EQ(read_text(file()), MINIMAL);
}

// Without the flush before the rename, a crash could leave an empty or partial config.json in place of
// the old one; a failing flush must leave the old file whole and no temporary file behind.
TEST_F(ConfigFileOnDisk, SaveWhoseFlushFailsKeepsTheOldFile) {
    fs::create_directories(folder());
    write_text(file(), MINIMAL);
    // Static because the replacement flush is a lambda without captures, which can reach only
    // variables of static storage.
    static int flushes = 0;
    // A static keeps its value when the test is repeated in the same process, so it is set back on
    // every run.
    flushes = 0;
    // The hook is shared by the whole process. It hands back the previous function, which is put
    // back right after the save and before any ASSERT can leave the test.
    const auto previous = platform::detail::exchange_flush([](int) {
        ++flushes;
        errno = EIO;
        return -1;
    });
    auto saved = save_config_file(full_file());
    platform::detail::exchange_flush(previous);
    // Exactly one flush was tried: the save reached that step and gave up at its first failure.
    EXPECT_EQ(flushes, 1);
    ASSERT_FALSE(saved.has_value());
    EXPECT_EQ(saved.error(), SearchError::config("写入配置文件失败: Input/output error (os error 5)"));
    EXPECT_EQ(read_text(file()), MINIMAL);
    EXPECT_EQ(std::distance(fs::directory_iterator(folder()), fs::directory_iterator()), 1);
}

// Each case stops the load one step further on: finding the file, reading it, decoding UTF-8,
// parsing, and checking the values. The first steps add their own prefix to the message, while the
// value checks give their text alone.
TEST_F(ConfigFileOnDisk, LoadFailuresNameTheirStep) {
    const std::string quoted = "\"" + file().string() + "\"";
    struct Case {
        std::optional<std::string> content;  // nullopt: no file; "/": a folder in its place
        std::string error;
    } cases[] = {
        {std::nullopt, "配置文件不存在: " + quoted},
        {"/", "读取配置文件失败: Is a directory (os error 21)"},
        {std::string(MINIMAL).insert(20, "\xff"), "读取配置文件失败: stream did not contain valid UTF-8"},
        {"{", "解析配置文件失败: EOF while parsing an object at line 1 column 1"},
        {R"({"api_url": "http://x", "search_model_id": "m"})",
         "解析配置文件失败: missing field `api_key` at line 1 column 47"},
        {R"({"api_url": "http://x", "api_key": "k", "search_model_id": "m", "timeout": 0})",
         "超时时间必须在 1-300 秒之间"},
        {R"({"api_url": "", "api_key": "k", "search_model_id": "m"})", "API URL 不能为空"},
    };
    for (const auto& c : cases) {
        // Every case starts without a folder, so a file or folder from the case before cannot
        // decide the outcome.
        fs::remove_all(folder());
        if (c.content == "/") {
            // Creates config.json itself as a folder.
            fs::create_directories(file());
        } else if (c.content) {
            write_text(file(), *c.content);
        }
        Result<ConfigFile> loaded;
        const auto log = capture_log([&] { loaded = load_config_file(); });
        ASSERT_FALSE(loaded.has_value()) << c.error;
        EXPECT_EQ(loaded.error(), SearchError::config(c.error));
        // A failed load writes nothing to the log; the error it returns is the only report.
        EXPECT_TRUE(log.lines.empty());
    }
}

// Loading checks some fields, such as the URL and the timeout, but lets these three through.
// Config::from_file is the step that brings such sizes and counts into range, with a warning.
TEST_F(ConfigFileOnDisk, LoadAcceptsWhatTheFileChecksDoNotCover) {
    write_text(file(),
               R"({"api_url": "http://x", "api_key": "k", "search_model_id": "m", "max_query_plan": 5000,
                           "analysis_model_id": "", "max_buffer_size": 1})");
    auto loaded = load_config_file();
    ASSERT_TRUE(loaded.has_value()) << loaded.error().display();
    EXPECT_EQ(loaded->max_query_plan, 5000u);
    EXPECT_EQ(loaded->analysis_model_id, "");
}

// Saves replace the file in one step, so a load running at the same time sees the old or the new
// record, never a half-written one.
TEST_F(ConfigFileOnDisk, ConcurrentLoadsNeverSeeAPartialFile) {
    ConfigFile small = minimal_file();
    ConfigFile large = full_file();
    // Makes the two records very different in size, so a partly written file would either fail to
    // parse or match neither of them.
    large.system_prompt = std::string(200000, 'p');
    ASSERT_TRUE(save_config_file(small).has_value());
    // Each successful save logs an INFO line; at Warn the 200 saves stay silent. The level is put
    // back at the end of the test.
    log::configure(log::Level::Warn, false);

    std::atomic<bool> done{false};
    std::thread saver([&] {
        for (int i = 0; i < 200; ++i) {
            // Even rounds write the large record and odd ones the small. The file starts out
            // small, so the very first save already changes it.
            EXPECT_TRUE(save_config_file(i % 2 == 0 ? large : small).has_value());
        }
        done = true;
    });
    // No ASSERT here: returning early would destroy the saver thread while it runs (an abort).
    int loads = 0;
    int failures = 0;
    // The second condition guarantees one load even if the saver finishes before this loop is
    // first tested.
    while (!done || loads == 0) {
        auto loaded = load_config_file();
        // A load has to succeed and to equal one of the two records in full; an error counts as a
        // failure too, because the file exists throughout.
        if (!loaded || !(*loaded == small || *loaded == large)) {
            // Report the first few only: one broken save would otherwise flood the output.
            if (++failures <= 3) {
                ADD_FAILURE() << (loaded ? "a mix of two saves" : loaded.error().display());
            }
        }
        ++loads;
    }
    saver.join();
    EXPECT_EQ(failures, 0);
    log::configure(log::Level::Info, false);
    EXPECT_EQ(std::distance(fs::directory_iterator(folder()), fs::directory_iterator()), 1);
}

// Covers the three sources of a runtime setting: the file's value, a fixed value that the file has
// no key for, and a default for an absent optional.
TEST(ConfigFromFile, FileValuesWithTheFixedSettings) {
    log::configure(log::Level::Info, false);
    Config config;
    const auto log = capture_log([&] { config = Config::from_file(full_file()); });
    EXPECT_EQ(config.api_url, "https://api.example.test/v1");
    EXPECT_EQ(config.api_key, full_file().api_key);
    EXPECT_EQ(config.search_model_id, "搜索-model");
    EXPECT_EQ(config.analysis_model_id, "");
    EXPECT_EQ(config.system_prompt, *full_file().system_prompt);
    EXPECT_EQ(config.split_prompt, "");
    EXPECT_EQ(config.timeout, 300u);
    EXPECT_FALSE(config.stream);
    EXPECT_FALSE(config.filter_thinking);
    // This count is taken over as it stands, even at the largest u32, while the search count below
    // is limited to 5.
    EXPECT_EQ(config.retry_count, 4294967295u);
    EXPECT_EQ(config.analysis_retry_count, 0u);
    EXPECT_EQ(config.log_level, "debug");  // as stored, not upper-cased
    EXPECT_EQ(config.http_api_key, "钥匙\ttab");
    // This and the next three settings have no key in the file, so they are the same for every
    // configuration loaded from one.
    EXPECT_EQ(config.http_sse_heartbeat, 5u);
    EXPECT_EQ(config.http_max_sse_connections, 100u);
    EXPECT_EQ(config.http_mcp_channel_capacity, 100u);
    EXPECT_EQ(config.http_session_timeout, 1800u);
    EXPECT_EQ(config.max_query_length, 100u);
    // Values the console would refuse run as the nearest bound, each named in a WARN line.
    EXPECT_EQ(config.search_retry_count, 5u);
    EXPECT_EQ(config.max_query_plan, 1000u);
    // The stored 0 is raised to the lower bound of 1 MiB, which is 1048576 bytes. The largest u64
    // in the next line goes the other way, down to 100 MiB.
    EXPECT_EQ(config.http_max_body_size, 1048576u);
    EXPECT_EQ(config.max_buffer_size, 104857600u);
    EXPECT_EQ(messages_at(log, "WARN"),
              (std::vector<std::string>{
                  "配置文件中的 search_retry_count 无效（搜索重试次数必须在 0-5 之间: 7），改用 5",
                  "配置文件中的 max_query_plan 无效（最大子查询数必须在 1-1000 之间: 5000），改用 1000",
                  "配置文件中的 http_max_body_size 无效（HTTP 最大请求体大小必须在 1MB-100MB 之间: 0 "
                  "bytes），改用 1048576",
                  "配置文件中的 max_buffer_size 无效（最大缓冲区大小必须在 1MB-100MB 之间: "
                  "18446744073709551615 bytes），改用 104857600",
              }));

    Config defaults;
    const auto quiet = capture_log([&] { defaults = Config::from_file(minimal_file()); });
    // Defaults lie inside the ranges, so a file with only the required keys produces no warning.
    EXPECT_TRUE(quiet.lines.empty());
    EXPECT_EQ(defaults.system_prompt, DEFAULT_SYSTEM_PROMPT);
    EXPECT_EQ(defaults.split_prompt, DEFAULT_SPLIT_PROMPT);
    // 10485760 bytes are 10 MiB.
    EXPECT_EQ(defaults.http_max_body_size, 10485760u);
    EXPECT_EQ(defaults.max_buffer_size, 10485760u);
    EXPECT_EQ(defaults.max_query_length, 10000u);
    EXPECT_EQ(defaults.timeout, 180u);
    EXPECT_EQ(defaults.max_query_plan, 10u);
    EXPECT_EQ(defaults.http_api_key, default_access_key());
}

// Each bound of the console's ranges holds as stored; one step outside runs as the bound. An empty HTTP API
// key would admit every client sending an empty key: the server runs with the default key instead.
TEST(ConfigFromFile, ValuesOutsideTheConsoleRangesRunAsTheNearestBound) {
    log::configure(log::Level::Info, false);
    // One row is one changed field: `change` edits a minimal record, `field` reads the setting
    // back from the result, and `used` is the value expected there. Without a `warning` the value
    // must pass in silence, which is how the bounds themselves are shown to be allowed.
    const struct {
        const char* name;
        std::function<void(ConfigFile&)> change;
        std::function<std::uint64_t(const Config&)> field;
        std::uint64_t used;
        std::optional<std::string> warning;
    } cases[] = {
        {"plan 0", [](ConfigFile& f) { f.max_query_plan = 0; },
         [](const Config& c) { return c.max_query_plan; }, 1,
         "配置文件中的 max_query_plan 无效（最大子查询数必须在 1-1000 之间: 0），改用 1"},
        {"plan 1", [](ConfigFile& f) { f.max_query_plan = 1; },
         [](const Config& c) { return c.max_query_plan; }, 1, std::nullopt},
        {"plan 1000", [](ConfigFile& f) { f.max_query_plan = 1000; },
         [](const Config& c) { return c.max_query_plan; }, 1000, std::nullopt},
        {"analysis retries 4e9", [](ConfigFile& f) { f.analysis_retry_count = 4000000000u; },
         [](const Config& c) { return c.analysis_retry_count; }, 5,
         "配置文件中的 analysis_retry_count 无效（分析重试次数必须在 0-5 之间: 4000000000），改用 5"},
        {"search retries 5", [](ConfigFile& f) { f.search_retry_count = 5; },
         [](const Config& c) { return c.search_retry_count; }, 5, std::nullopt},
        {"length 0", [](ConfigFile& f) { f.max_query_length = 0; },
         [](const Config& c) { return c.max_query_length; }, 100,
         "配置文件中的 max_query_length 无效（最大查询长度必须在 100-100000 字符之间: 0），改用 100"},
        {"length 100000", [](ConfigFile& f) { f.max_query_length = 100000; },
         [](const Config& c) { return c.max_query_length; }, 100000, std::nullopt},
        {"buffer 0", [](ConfigFile& f) { f.max_buffer_size = 0; },
         [](const Config& c) { return c.max_buffer_size; }, 1048576,
         "配置文件中的 max_buffer_size 无效（最大缓冲区大小必须在 1MB-100MB 之间: 0 bytes），改用 1048576"},
        {"body 100 MiB", [](ConfigFile& f) { f.http_max_body_size = 104857600; },
         [](const Config& c) { return c.http_max_body_size; }, 104857600, std::nullopt},
        {"body 100 MiB and one byte", [](ConfigFile& f) { f.http_max_body_size = 104857601; },
         [](const Config& c) { return c.http_max_body_size; }, 104857600,
         "配置文件中的 http_max_body_size 无效（HTTP 最大请求体大小必须在 1MB-100MB 之间: 104857601 "
         "bytes），改用 "
         "104857600"},
    };
    for (const auto& c : cases) {
        // Starting from a fresh minimal record keeps the changes of one row out of the next.
        ConfigFile file = minimal_file();
        c.change(file);
        Config config;
        const auto log = capture_log([&] { config = Config::from_file(file); });
        EXPECT_EQ(c.field(config), c.used) << c.name;
        // The whole list of warnings is compared, so an additional warning about another field
        // fails the row as well.
        EXPECT_EQ(messages_at(log, "WARN"),
                  c.warning ? std::vector<std::string>{*c.warning} : std::vector<std::string>{})
            << c.name;
    }

    ConfigFile open = minimal_file();
    open.http_api_key = "";
    Config config;
    const auto log = capture_log([&] { config = Config::from_file(open); });
    EXPECT_EQ(config.http_api_key, default_access_key());
    EXPECT_EQ(messages_at(log, "WARN"),
              std::vector<std::string>{"配置文件中的 http_api_key 为空，改用默认访问密钥"});
}

// Adds nothing to its base; it gives the tests of load_config a suite name of their own.
class LoadConfig : public ConfigFileOnDisk {};

TEST_F(LoadConfig, TheFileWinsAndTheEnvironmentIsNotRead) {
    write_text(file(), MINIMAL);
    // The environment alone would be enough for a successful load, so only the values can show
    // which source was used: a heartbeat of 5 belongs to the file route, 77 to the environment.
    set_required();
    set("AI_TIMEOUT", "5000");
    set("AI_HTTP_SSE_HEARTBEAT", "77");
    set("AI_HTTP_API_KEY", "");
    Result<Config> loaded;
    const auto log = capture_log([&] { loaded = load_config(); });
    ASSERT_TRUE(loaded.has_value()) << loaded.error().display();
    EXPECT_EQ(*loaded, Config::from_file(minimal_file()));
    EXPECT_EQ(loaded->http_sse_heartbeat, 5u);
    // No validation of the runtime rules and no key warnings: the file's default key passes silently.
    ASSERT_EQ(log.lines.size(), 1u);
    EXPECT_EQ(log.lines[0].level, "INFO");
    EXPECT_EQ(log.lines[0].message, "从配置文件加载配置: Some(\"" + file().string() + "\")");
}

// The file holds keys: a mode that lets others read (or write) it is named in a warning, and the file is
// still used, since refusing it would stop servers that have always run from it.
TEST_F(LoadConfig, AFileOthersMayReadIsUsedWithAWarning) {
    // Only the bits for the group and for others matter: 0700 and 0400 pass, while a single read
    // or write bit outside the owner's, as in 0604 or 0620, brings the warning.
    const struct {
        unsigned mode;
        bool warned;
    } cases[] = {{0600, false}, {0400, false}, {0700, false}, {0644, true},
                 {0640, true},  {0604, true},  {0620, true}};
    for (const auto& c : cases) {
        // The trace prints the mode in decimal, so a failure for 0644 is labelled 420.
        SCOPED_TRACE(c.mode);
        write_text(file(), MINIMAL);
        // Must follow write_text, which sets 0600 itself.
        fs::permissions(file(), fs::perms(c.mode));
        Result<Config> loaded;
        const auto log = capture_log([&] { loaded = load_config(); });
        ASSERT_TRUE(loaded.has_value()) << loaded.error().display();
        EXPECT_EQ(*loaded, Config::from_file(minimal_file()));
        // The mode appears in the message as four octal digits, for example 0644.
        const std::vector<std::string> expected =
            c.warned ? std::vector<std::string>{fmt::format(
                           "配置文件 {} 的权限为 {:04o}，其他用户可以读取其中的密钥，请执行: chmod 600 {}",
                           file().string(), c.mode, file().string())}
                     : std::vector<std::string>{};
        EXPECT_EQ(messages_at(log, "WARN"), expected);
    }
}

TEST_F(LoadConfig, AnUnusableFileFallsBackToTheEnvironmentWithoutSayingWhy) {
    // One text is not JSON and the other parses but has a timeout outside its range. Both count as
    // having no usable file, and the log line is the same as for a missing one.
    for (const char* content : {"not json", R"({"api_url": "http://x", "api_key": "k", "search_model_id": "m",
                                                "timeout": 0})"}) {
        write_text(file(), content);
        set_required();
        set("AI_HTTP_API_KEY", "own");
        Result<Config> loaded;
        const auto log = capture_log([&] { loaded = load_config(); });
        ASSERT_TRUE(loaded.has_value()) << loaded.error().display();
        EXPECT_EQ(loaded->api_url, "https://api.example.test/v1");
        // The environment route starts from 30, the file route is fixed at 5, so this value
        // confirms that the file was left aside completely.
        EXPECT_EQ(loaded->http_sse_heartbeat, 30u);
        ASSERT_EQ(log.lines.size(), 1u);
        EXPECT_EQ(log.lines[0].message, "配置文件不存在，从环境变量加载配置");
    }
}

// The fixture has cleared the AI_ variables and the home folder is empty, so neither source has
// anything. The URL is the first setting found missing and the only one named.
TEST_F(LoadConfig, NothingConfiguredIsTheMissingUrlError) {
    Result<Config> loaded;
    const auto log = capture_log([&] { loaded = load_config(); });
    ASSERT_FALSE(loaded.has_value());
    EXPECT_EQ(loaded.error().debug(), "Config(\"缺少 AI_API_URL 环境变量或配置文件\")");
    EXPECT_EQ(messages_at(log, "INFO"), std::vector<std::string>{"配置文件不存在，从环境变量加载配置"});
}

TEST(OptionalPathDebug, MatchesTheDebugFormOfAnOptionalPath) {
    // An absent path is the bare word, without quotes.
    EXPECT_EQ(detail::optional_path_debug(std::nullopt), "None");
    EXPECT_EQ(detail::optional_path_debug(fs::path("/home/u/.veltrin/config.json")),
              "Some(\"/home/u/.veltrin/config.json\")");
    // Quotes and backslashes inside the path are escaped, while non-ASCII characters are shown as
    // they are.
    EXPECT_EQ(detail::optional_path_debug(fs::path("/home/a\"b\\c/用户")),
              "Some(\"/home/a\\\"b\\\\c/用户\")");
}

}  // namespace
}  // namespace veltrin::testing
