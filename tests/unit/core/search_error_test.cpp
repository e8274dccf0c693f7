/*
 * Checks the two text forms of SearchError against fixed strings. Each row builds an error through
 * one of the factory functions and compares display(), the readable form with a Chinese prefix,
 * and debug(), the structured form naming the variant and its fields.
 */
#include "core/search_error.h"

#include <gtest/gtest.h>

namespace veltrin {
namespace {

TEST(SearchError, DisplayAndDebugFormsOfEveryVariant) {
    struct {
        SearchError error;
        const char* display;
        const char* debug;
    } cases[] = {
        {SearchError::config("缺少 AI_API_KEY 环境变量"), "配置错误: 缺少 AI_API_KEY 环境变量",
         R"(Config("缺少 AI_API_KEY 环境变量"))"},
        {SearchError::config(R"(path "C:\x")"), R"(配置错误: path "C:\x")", R"(Config("path \"C:\\x\""))"},
        {SearchError::api(500, "服务暂时不可用，请稍后重试"),
         "API 错误 (HTTP 500): 服务暂时不可用，请稍后重试",
         R"(Api { code: 500, message: "服务暂时不可用，请稍后重试" })"},
        {SearchError::network("任务执行失败: boom", "请重试"), "网络错误: 任务执行失败: boom\n建议: 请重试",
         R"(Network { message: "任务执行失败: boom", suggestion: "请重试" })"},
        {SearchError::protocol("响应格式错误"), "协议错误: 响应格式错误", R"(Protocol("响应格式错误"))"},
        {SearchError::protocol("a\nb\t\x01"), "协议错误: a\nb\t\x01", R"(Protocol("a\nb\t\u{1}"))"},
        {SearchError::json("EOF while parsing a value", 1, 0),
         "JSON 解析错误: EOF while parsing a value at line 1 column 0",
         R"(Json(Error("EOF while parsing a value", line: 1, column: 0)))"},
        {SearchError::io("InvalidData", "stream did not contain valid UTF-8"),
         "IO 错误: stream did not contain valid UTF-8",
         R"(Io(Custom { kind: InvalidData, error: "stream did not contain valid UTF-8" }))"},
        {SearchError::io("BrokenPipe", "Broken pipe", 32), "IO 错误: Broken pipe (os error 32)",
         R"(Io(Os { code: 32, kind: BrokenPipe, message: "Broken pipe" }))"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.error.display(), c.display);
        EXPECT_EQ(c.error.debug(), c.debug);
    }
    // The number 7 does not appear in the text, unlike the code 32 of the IO error above, which
    // display() appends.
    EXPECT_EQ(SearchError::http("Couldn't connect to server", 7).display(),
              "HTTP 错误: Couldn't connect to server");
}

}  // namespace
}  // namespace veltrin
