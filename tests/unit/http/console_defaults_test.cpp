// The console page repeats some of the server's defaults and bounds (its script's fallbacks, the form's
// initial values and limits). The page is served byte for byte as written, so it cannot read them from
// the server; these tests hold it to the server's own values instead, so that a change on one side
// alone fails here rather than silently.

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/config_defaults.h"

namespace veltrin::http {
namespace {

namespace defaults = config_defaults;

std::string page_source(const std::string& name) {
    std::ifstream in(std::string(VELTRIN_SOURCE_DIR) + "/src/http/console/pages/" + name, std::ios::binary);
    EXPECT_TRUE(in.good()) << name;
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string_view trim(std::string_view text) {
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(" \t\r\n");
    return text.substr(first, last - first + 1);
}

// The `key: value,` lines of the script's FORM_DEFAULTS object, values as written.
std::map<std::string, std::string> script_form_defaults() {
    const std::string script = page_source("script.js");
    const auto start = script.find("const FORM_DEFAULTS = {");
    EXPECT_NE(start, std::string::npos);
    if (start == std::string::npos) return {};
    const auto end = script.find("};", start);
    std::string_view body(script.data() + start, end - start);
    body.remove_prefix(body.find('{') + 1);
    std::map<std::string, std::string> values;
    while (!body.empty()) {
        const auto line_end = body.find('\n');
        const auto line = trim(body.substr(0, line_end));
        body.remove_prefix(line_end == std::string_view::npos ? body.size() : line_end + 1);
        if (line.empty()) continue;
        const auto colon = line.find(':');
        EXPECT_NE(colon, std::string_view::npos) << line;
        if (colon == std::string_view::npos) continue;
        auto value = trim(line.substr(colon + 1));
        if (value.ends_with(',')) value.remove_suffix(1);
        values.emplace(std::string(trim(line.substr(0, colon))), std::string(value));
    }
    return values;
}

// The attribute `name` of the tag that holds id="<id>" in the form page.
std::optional<std::string> input_attribute(const std::string& page, std::string_view id,
                                           std::string_view name) {
    const auto at = page.find("id=\"" + std::string(id) + "\"");
    if (at == std::string::npos) return std::nullopt;
    const auto open = page.rfind('<', at);
    const auto close = page.find('>', at);
    const std::string tag = page.substr(open, close - open);
    const std::string key = " " + std::string(name) + "=\"";
    auto begin = tag.find(key);
    if (begin == std::string::npos) return std::nullopt;
    begin = tag.find('"', begin) + 1;
    return tag.substr(begin, tag.find('"', begin) - begin);
}

std::string quoted(std::string_view text) { return "'" + std::string(text) + "'"; }

TEST(ConsolePageDefaults, TheScriptsFallbacksAreTheServersDefaults) {
    const std::map<std::string, std::string> expected{
        // A stored 0 sub-queries is below the range; the form falls back to the lowest allowed.
        {"max_query_plan", std::to_string(defaults::QUERY_PLAN_MIN)},
        {"timeout", std::to_string(defaults::FILE_TIMEOUT_SECONDS)},
        {"log_level", quoted(defaults::LOG_LEVEL)},
        {"analysis_retry_count", std::to_string(defaults::ANALYSIS_RETRY_COUNT)},
        {"search_retry_count", std::to_string(defaults::SEARCH_RETRY_COUNT)},
        {"size_mb", std::to_string(defaults::MAX_BODY_SIZE / defaults::BYTES_PER_MEGABYTE)},
        {"max_query_length", std::to_string(defaults::MAX_QUERY_LENGTH)},
    };
    EXPECT_EQ(script_form_defaults(), expected);
    // One size fallback serves both sizes.
    EXPECT_EQ(defaults::MAX_BUFFER_SIZE, defaults::MAX_BODY_SIZE);
}

TEST(ConsolePageDefaults, TheFormsInitialValuesAndBoundsAreTheServers) {
    const std::string page = page_source("index.html");
    constexpr auto MB = defaults::BYTES_PER_MEGABYTE;
    const struct {
        const char* id;
        std::uint64_t min;
        std::uint64_t max;
        std::uint64_t value;
    } inputs[] = {
        {"max_query_plan", defaults::QUERY_PLAN_MIN, defaults::QUERY_PLAN_MAX, defaults::QUERY_PLAN_MIN},
        {"timeout", defaults::TIMEOUT_SECONDS_MIN, defaults::TIMEOUT_SECONDS_MAX,
         defaults::FILE_TIMEOUT_SECONDS},
        {"analysis_retry_count", defaults::RETRY_COUNT_MIN, defaults::RETRY_COUNT_MAX,
         defaults::ANALYSIS_RETRY_COUNT},
        {"search_retry_count", defaults::RETRY_COUNT_MIN, defaults::RETRY_COUNT_MAX,
         defaults::SEARCH_RETRY_COUNT},
        {"http_max_body_size", defaults::SIZE_BYTES_MIN / MB, defaults::SIZE_BYTES_MAX / MB,
         defaults::MAX_BODY_SIZE / MB},
        {"max_buffer_size", defaults::SIZE_BYTES_MIN / MB, defaults::SIZE_BYTES_MAX / MB,
         defaults::MAX_BUFFER_SIZE / MB},
        {"max_query_length", defaults::QUERY_LENGTH_MIN, defaults::QUERY_LENGTH_MAX,
         defaults::MAX_QUERY_LENGTH},
    };
    for (const auto& input : inputs) {
        SCOPED_TRACE(input.id);
        EXPECT_EQ(input_attribute(page, input.id, "min"), std::to_string(input.min));
        EXPECT_EQ(input_attribute(page, input.id, "max"), std::to_string(input.max));
        EXPECT_EQ(input_attribute(page, input.id, "value"), std::to_string(input.value));
    }
}

}  // namespace
}  // namespace veltrin::http
