/*
 * Builds the request for sub-questions and turns the model's reply into marked entries in fixed
 * steps: filter, fall back to the raw text if nothing is left, strip fences, decode, mark.
 * interpret_split_answer() runs these steps and keeps each intermediate text in one SplitAnswer.
 * parse_split_answer() calls it, logs from that record and moves the result out. Between calls
 * only the two decoding schemas persist, and they are read-only.
 */
#include "engine/planner_parse.h"

#include <fmt/format.h>

#include "engine/content_filter.h"
#include "util/log.h"
#include "util/strict_json.h"
#include "util/utf8.h"

namespace veltrin {

namespace {

constexpr std::string_view FENCE = "```";
constexpr std::string_view JSON_FENCE = "```json";

std::string_view strip_prefix_repeatedly(std::string_view text, std::string_view prefix) {
    while (text.starts_with(prefix)) text.remove_prefix(prefix.size());
    return text;
}

std::string_view strip_suffix_repeatedly(std::string_view text, std::string_view suffix) {
    while (text.ends_with(suffix)) text.remove_suffix(suffix.size());
    return text;
}

// Every string of a decoded answer in reading order: the entries, in either of its two forms.
struct Strings final : strict_json::Sink {
    std::vector<std::string> entries;
    void string(std::string_view value) override { entries.emplace_back(value); }
};

}  // namespace

std::string build_split_message(std::string_view query, std::uint32_t n) {
    // The query goes in as an argument, so braces inside it are not read as format fields.
    return fmt::format(
        "将查询拆分成 {} 个子问题，返回 JSON 数组。\n\n查询: {}\n\n只返回 JSON 数组，格式: [\"子问题1\", "
        "\"子问题2\", "
        "\"子问题3\"]",
        n, query);
}

std::string strip_code_fences(std::string_view text) {
    std::string_view cleaned = utf8::trim(text);
    // The longer fence must go first: "```json" also starts with "```", and removing that alone
    // would leave "json" in front of the array.
    cleaned = strip_prefix_repeatedly(cleaned, JSON_FENCE);
    cleaned = strip_prefix_repeatedly(cleaned, FENCE);
    cleaned = strip_suffix_repeatedly(cleaned, FENCE);
    // The views so far point into the caller's buffer; the copy lets the result outlive it.
    return std::string(utf8::trim(cleaned));
}

std::optional<SubQuestions> decode_sub_questions(std::string_view cleaned) {
    using strict_json::Presence;
    using strict_json::Schema;
    // Static, so the schemas are built once and the raw pointers taken in the loop stay valid.
    static const auto strings = Schema::sequence(Schema::string());
    static const auto objects = Schema::sequence(
        Schema::structure("SubQuery", {{"subquestion", Schema::string(), Presence::Required}}));

    for (const auto& [form, schema] : {std::pair{SubQuestionForm::Strings, strings.get()},
                                       std::pair{SubQuestionForm::Objects, objects.get()}}) {
        // Each form gets a fresh sink, so strings collected before a failed decode cannot leak
        // into the next try.
        if (Strings found; strict_json::decode(cleaned, *schema, found)) {
            return SubQuestions{form, std::move(found.entries)};
        }
    }
    return std::nullopt;
}

SplitAnswer interpret_split_answer(std::string_view raw) {
    SplitAnswer answer;
    answer.filtered = filter_thinking_content(raw);
    answer.used_raw = answer.filtered.empty();
    answer.chosen = answer.used_raw ? std::string(raw) : answer.filtered;
    answer.cleaned = strip_code_fences(answer.chosen);
    answer.decoded = decode_sub_questions(answer.cleaned);
    if (!answer.decoded) {
        answer.result = tl::unexpected(SearchError::protocol("解析子查询失败，响应内容: " + answer.cleaned));
        return answer;
    }
    // Here decoded stays set, unlike after a failed decode, so parse_split_answer() still logs the
    // form before returning this error.
    if (answer.decoded->entries.empty()) {
        answer.result = tl::unexpected(SearchError::protocol("未能拆分出任何子查询"));
        return answer;
    }
    std::vector<std::string> marked;
    marked.reserve(answer.decoded->entries.size());
    for (const std::string& entry : answer.decoded->entries) {
        // "a" becomes "[SUB_QUERY] a", while decoded keeps the unmarked entry.
        marked.push_back(fmt::format("{} {}", SUB_QUERY_MARKER, entry));
    }
    answer.result = std::move(marked);
    return answer;
}

Result<std::vector<std::string>> parse_split_answer(std::string_view raw, std::uint32_t n) {
    log::debug("AI 返回的原始响应: {}", raw);
    SplitAnswer answer = interpret_split_answer(raw);
    if (answer.used_raw) log::debug("过滤后内容为空，使用原始响应");
    log::debug("处理后的响应: {}", answer.chosen);
    log::debug("清理后的响应: {}", answer.cleaned);
    if (!answer.decoded) {
        log::error("JSON 解析失败，原始响应: {}", answer.filtered);
        return std::move(answer.result);
    }
    if (answer.decoded->form == SubQuestionForm::Strings) {
        log::debug("成功解析为字符串数组格式");
    } else {
        log::debug("成功解析为对象数组格式");
    }
    // The result is tested first because an empty array has left an error there, with no size to
    // read. A wrong count is only a warning: search_with() sizes its fan-out by the entries
    // received, so 5 entries for n = 3 run 5 sub-queries.
    if (answer.result && answer.result->size() != n) {
        log::warn("期望 {} 个子查询，实际得到 {}，继续执行", n, answer.result->size());
    }
    return std::move(answer.result);
}

}  // namespace veltrin
