#pragma once

// The text side of query planning: the split request message, and the reading of the model's answer
// into a list of marked sub-queries. No I/O here besides the log lines of parse_split_answer().

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/search_error.h"

namespace veltrin {

// A query starting with this marker is searched directly and never split again.
inline constexpr std::string_view SUB_QUERY_MARKER = "[SUB_QUERY]";

// The user message of the split request for `n` sub-questions.
std::string build_split_message(std::string_view query, std::uint32_t n);

// Removes code fences: trim; "```json" repeatedly from the start; "```" repeatedly from the start;
// "```" repeatedly from the end; trim. Trimming is Unicode white space.
std::string strip_code_fences(std::string_view text);

enum class SubQuestionForm { Strings, Objects };

struct SubQuestions {
    SubQuestionForm form;
    std::vector<std::string> entries;  // unmarked, exactly as the model wrote them
};

// Decodes `cleaned` as a JSON array of strings, else as an array of {"subquestion": "..."} objects (or of
// one-element arrays ["..."]). nullopt when neither form decodes. Surrounding JSON white space only.
std::optional<SubQuestions> decode_sub_questions(std::string_view cleaned);

// Every step of reading one planner answer, so the caller can log or inspect each text.
struct SplitAnswer {
    std::string filtered;   // filter_thinking_content(raw)
    bool used_raw = false;  // filtered was empty, so the raw answer was used
    std::string chosen;     // filtered, or raw when filtered is empty
    std::string cleaned;    // strip_code_fences(chosen)
    std::optional<SubQuestions> decoded;
    // The marked entries ("[SUB_QUERY] " + entry), or SearchError::Protocol with "解析子查询失败，响应内容:
    // {cleaned}" (nothing decoded) or "未能拆分出任何子查询" (empty array).
    Result<std::vector<std::string>> result;
};

// Pure: no log lines.
SplitAnswer interpret_split_answer(std::string_view raw);

// interpret_split_answer() plus the planner's log lines, in this order:
//   DEBUG "AI 返回的原始响应: {raw}"; DEBUG "过滤后内容为空，使用原始响应" (when used); DEBUG "处理后的响应:
//   {chosen}"; DEBUG "清理后的响应: {cleaned}"; DEBUG "成功解析为字符串数组格式" or "成功解析为对象数组格式",
//   or ERROR "JSON 解析失败，原始响应: {filtered}"; WARN "期望 {n} 个子查询，实际得到 {count}，继续执行" when
//   the count differs from `n` (and is not zero).
Result<std::vector<std::string>> parse_split_answer(std::string_view raw, std::uint32_t n);

}  // namespace veltrin
