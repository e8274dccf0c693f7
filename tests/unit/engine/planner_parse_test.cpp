/*
 * Checks the path from a user's query to a list of sub-questions: the message that asks the model
 * to split it, then the reading of the model's reply. The reply is followed through the removal of
 * code fences, the decoding of the JSON array, the interpretation that turns entries into prefixed
 * queries or an error, and the outer call that also logs. Expected values are whole strings, so a
 * change of wording in a prompt, an error or a log line fails here.
 */
#include "engine/planner_parse.h"

#include <gtest/gtest.h>

#include "support/log_lines.h"
#include "util/log.h"

namespace veltrin {
namespace {

using Entries = std::vector<std::string>;

TEST(PlannerParse, BuildsTheSplitMessage) {
    EXPECT_EQ(build_split_message("什么是 MCP?", 5),
              "将查询拆分成 5 个子问题，返回 JSON 数组。\n\n查询: 什么是 MCP?\n\n只返回 JSON 数组，格式: "
              "[\"子问题1\", \"子问题2\", \"子问题3\"]");
}

// Fences are removed repeatedly, not once: two leading "```json" and two trailing "```" all go,
// while a fence in the middle of the text stays. Surrounding blanks are trimmed too, and not only
// the ASCII ones.
TEST(PlannerParse, StripsFencesInTheirOrder) {
    struct {
        std::string input;
        std::string expected;
    } cases[] = {
        {"```json\n[\"a\"]\n```", "[\"a\"]"},
        {"  ```json```json[1]``````  ", "[1]"},
        {"``````[1]", "[1]"},
        {"```\n[1]\n```", "[1]"},
        // "```json" is taken first, so a bare fence followed by "json" text is not removed twice.
        {"``````json[1]", "json[1]"},
        {"```python\n[1]\n```", "python\n[1]"},
        {"[1] ``` x", "[1] ``` x"},
        {"\xE3\x80\x80```json [1] ```\xE3\x80\x80", "[1]"},
    };
    for (const auto& c : cases) EXPECT_EQ(strip_code_fences(c.input), c.expected) << c.input;
}

TEST(PlannerParse, DecodesBothAcceptedForms) {
    auto strings = decode_sub_questions(R"( ["a", "b"] )");
    ASSERT_TRUE(strings);
    EXPECT_EQ(strings->form, SubQuestionForm::Strings);
    EXPECT_EQ(strings->entries, (Entries{"a", "b"}));

    // An object and a one-element array may stand side by side, and both count as the object form;
    // the extra "reason" does not reach the entries.
    auto objects = decode_sub_questions(R"([{"subquestion":"q1","reason":"r"},["q2"]])");
    ASSERT_TRUE(objects);
    EXPECT_EQ(objects->form, SubQuestionForm::Objects);
    EXPECT_EQ(objects->entries, (Entries{"q1", "q2"}));

    // One bad element rejects the whole array, with no partial result. Text around the array, a
    // repeated key, a null value and a trailing comma are refused as well.
    for (const char* bad :
         {"[1,2]", "[\"a\", 1]", "[[\"a\",\"b\"]]", "[{\"q\":\"x\"}]", "[\"a\"] and more", "here: [\"a\"]",
          "{\"subquestion\":\"x\"}", "", "[{\"subquestion\":null}]", "[[\"a\"], \"b\"]", "[[]]",
          "[{\"subquestion\":\"a\",\"subquestion\":\"b\"}]", "[\"a\",]"}) {
        EXPECT_FALSE(decode_sub_questions(bad)) << bad;
    }
}

TEST(PlannerParse, InterpretsAnswers) {
    struct {
        std::string raw;
        Result<Entries> expected;
    } cases[] = {
        {"<think>hmm</think>\n```json\n[\"a\", \"b\"]\n```", Entries{"[SUB_QUERY] a", "[SUB_QUERY] b"}},
        {R"([{"subquestion":"x","reason":"y"}])", Entries{"[SUB_QUERY] x"}},
        {R"(["[SUB_QUERY] q", " spaced ", ""])",
         Entries{"[SUB_QUERY] [SUB_QUERY] q", "[SUB_QUERY]  spaced ", "[SUB_QUERY] "}},
        {"[]", tl::unexpected(SearchError::protocol("未能拆分出任何子查询"))},
        {"[1, 2]", tl::unexpected(SearchError::protocol("解析子查询失败，响应内容: [1, 2]"))},
        // Filtering leaves nothing, so the raw text is used, and its think tags stay in the way.
        {"<think>[\"a\"]</think>",
         tl::unexpected(SearchError::protocol("解析子查询失败，响应内容: <think>[\"a\"]</think>"))},
    };
    // The prefix is added unconditionally: an entry that already carries it gets a second one, and
    // blank or empty entries are kept. An empty array decodes but is still an error, with a
    // different message from undecodable text.
    for (const auto& c : cases) {
        EXPECT_EQ(interpret_split_answer(c.raw).result, c.expected) << c.raw;
    }
    const SplitAnswer empty_after_filter = interpret_split_answer("<think>x</think>");
    EXPECT_TRUE(empty_after_filter.used_raw);
    EXPECT_EQ(empty_after_filter.filtered, "");
    EXPECT_EQ(empty_after_filter.chosen, "<think>x</think>");
}

TEST(PlannerParse, WritesThePlannerLogLines) {
    // The debug lines expected below appear only at this level, and the logger's settings outlive
    // the test, so they are put back once the output has been collected.
    log::configure(log::Level::Debug, false);
    ::testing::internal::CaptureStderr();
    auto three = parse_split_answer(R"(["a","b","c"])", 5);
    auto failed = parse_split_answer("<think>t</think>", 5);
    // Ending the capture comes before the assertions, because a failing ASSERT leaves the test at
    // once.
    auto parsed = testing::parse_log(::testing::internal::GetCapturedStderr());
    log::configure(log::Level::Info, false);

    ASSERT_TRUE(three);
    EXPECT_EQ(three->size(), 3u);
    ASSERT_FALSE(failed);
    // Both calls write into one capture, so the lines of the first come before those of the
    // second, which has no success line.
    EXPECT_EQ(testing::messages_at(parsed, "DEBUG"),
              (Entries{"AI 返回的原始响应: [\"a\",\"b\",\"c\"]", "处理后的响应: [\"a\",\"b\",\"c\"]",
                       "清理后的响应: [\"a\",\"b\",\"c\"]", "成功解析为字符串数组格式",
                       "AI 返回的原始响应: <think>t</think>", "过滤后内容为空，使用原始响应",
                       "处理后的响应: <think>t</think>", "清理后的响应: <think>t</think>"}));
    EXPECT_EQ(testing::messages_at(parsed, "WARN"), (Entries{"期望 5 个子查询，实际得到 3，继续执行"}));
    EXPECT_EQ(testing::messages_at(parsed, "ERROR"), (Entries{"JSON 解析失败，原始响应: "}));
}

}  // namespace
}  // namespace veltrin
