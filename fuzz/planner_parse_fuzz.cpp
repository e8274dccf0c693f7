// A planner answer is provider text: arbitrary bytes go through the reading of a non-streamed answer body and
// through every step of turning the model's text into marked sub-queries. Beyond not crashing: the
// sub-queries must be valid UTF-8, must read back unchanged from both answer forms once written out, and the
// marked list must match them one for one.
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "engine/chat_request.h"
#include "engine/planner_parse.h"
#include "util/log.h"
#include "util/utf8.h"

namespace {

using veltrin::SubQuestionForm;
using veltrin::SubQuestions;

void check_reads_back(const std::vector<std::string>& entries) {
    nlohmann::json strings = nlohmann::json::array();
    nlohmann::json objects = nlohmann::json::array();
    for (const std::string& entry : entries) {
        strings.push_back(entry);
        objects.push_back({{"subquestion", entry}});
    }
    // dump() throws on invalid UTF-8: a decoded entry must never hold any.
    std::string strings_text;
    std::string objects_text;
    try {
        strings_text = strings.dump();
        objects_text = objects.dump(2);
    } catch (const nlohmann::json::exception&) {
        std::abort();
    }
    auto as_strings = veltrin::decode_sub_questions(strings_text);
    if (!as_strings || as_strings->form != SubQuestionForm::Strings || as_strings->entries != entries)
        std::abort();
    auto as_objects = veltrin::decode_sub_questions(objects_text);
    if (entries.empty()) {
        // An empty array reads as the first form.
        if (!as_objects || as_objects->form != SubQuestionForm::Strings || !as_objects->entries.empty())
            std::abort();
    } else if (!as_objects || as_objects->form != SubQuestionForm::Objects ||
               as_objects->entries != entries) {
        std::abort();
    }
}

void check_answer(std::string_view raw) {
    const veltrin::SplitAnswer answer = veltrin::interpret_split_answer(raw);
    if (answer.used_raw != answer.filtered.empty()) std::abort();
    if (answer.chosen != (answer.used_raw ? raw : std::string_view(answer.filtered))) std::abort();
    if (veltrin::utf8::trim(answer.cleaned) != answer.cleaned) std::abort();
    if (answer.cleaned != veltrin::strip_code_fences(answer.chosen)) std::abort();

    if (!answer.decoded) {
        if (answer.result || answer.result.error().message() != "解析子查询失败，响应内容: " + answer.cleaned)
            std::abort();
    } else if (answer.decoded->entries.empty()) {
        if (answer.result || answer.result.error().message() != "未能拆分出任何子查询") std::abort();
    } else {
        if (!answer.result || answer.result->size() != answer.decoded->entries.size()) std::abort();
        for (std::size_t i = 0; i < answer.result->size(); ++i) {
            if ((*answer.result)[i] != "[SUB_QUERY] " + answer.decoded->entries[i]) std::abort();
        }
    }
    if (answer.decoded) {
        for (const std::string& entry : answer.decoded->entries) {
            if (!veltrin::utf8::is_valid(entry)) std::abort();
        }
        check_reads_back(answer.decoded->entries);
    }

    // The logging wrapper reads the same.
    auto logged = veltrin::parse_split_answer(raw, 3);
    if (logged.has_value() != answer.result.has_value()) std::abort();
    if (logged ? *logged != *answer.result : logged.error().message() != answer.result.error().message())
        std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const bool quiet = [] {
        veltrin::log::configure(veltrin::log::Level::Off, false);
        return true;
    }();
    (void)quiet;
    const std::string_view input(reinterpret_cast<const char*>(data), size);

    // The bytes as the model's text.
    check_answer(input);

    // The bytes as the provider's whole answer body; its content then goes through the same reading.
    if (auto content = veltrin::read_json_response(input)) {
        if (!veltrin::utf8::is_valid(*content)) std::abort();
        check_answer(*content);
    } else if (content.error().message().empty()) {
        std::abort();
    }
    return 0;
}
