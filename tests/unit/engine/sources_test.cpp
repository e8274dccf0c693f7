// Sources named by the provider: the three shapes, their bounds, malformed fields, and where the list
// appears in a result.

#include "engine/sources.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "engine/search_client.h"
#include "engine/stream_reader.h"
#include "engine_test_util.h"
#include "support/fake_provider.h"

namespace veltrin {
namespace {

using testing::FakeProvider;
using testing::RecordedRequest;
using testing::Reply;
using testing::run_blocking;
using testing::test_config;

std::vector<Source> read(std::string_view text) {
    SourceList list;
    list.add_from(text);
    return list.items();
}

TEST(Sources, EachShapeIsRead) {
    struct Case {
        const char* name;
        const char* json;
        std::vector<Source> expected;
    } cases[] = {
        {"citations of URLs",
         R"({"citations":["https://a.example/1","http://b.example/2"],"choices":[]})",
         {{"https://a.example/1", ""}, {"http://b.example/2", ""}}},
        {"search results",
         R"({"search_results":[{"title":"甲","url":"https://a.example/"},{"url":"https://b.example/"}]})",
         {{"https://a.example/", "甲"}, {"https://b.example/", ""}}},
        {"message annotations",
         R"({"choices":[{"message":{"content":"x","annotations":[{"type":"url_citation","url_citation":{"url":"https://a.example/","title":"A","start_index":0,"end_index":1}}]}}]})",
         {{"https://a.example/", "A"}}},
        {"delta annotations, flat",
         R"({"choices":[{"delta":{"annotations":[{"type":"url_citation","url":"https://a.example/","title":"A"}]}}]})",
         {{"https://a.example/", "A"}}},
        {"in the order they appear, deduplicated, a later title filling in",
         R"({"citations":["https://a.example/","https://b.example/"],"search_results":[{"url":"https://a.example/","title":"A"},{"url":"https://c.example/","title":"C"}]})",
         {{"https://a.example/", "A"}, {"https://b.example/", ""}, {"https://c.example/", "C"}}},
        {"only the first choice",
         R"({"choices":[{"message":{}},{"message":{"annotations":[{"type":"url_citation","url_citation":{"url":"https://a.example/"}}]}}]})",
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(read(c.json), c.expected);
    }
}

TEST(Sources, MalformedFieldsAreSkipped) {
    const char* cases[] = {
        R"({"citations":"https://a.example/"})",
        R"({"citations":[1,null,true,{"href":"https://a.example/"},["https://a.example/"]]})",
        R"({"search_results":{"url":"https://a.example/"}})",
        R"({"search_results":[{"url":5,"title":"x"},{"title":"no url"}]})",
        R"({"choices":[{"message":{"annotations":[{"type":"file_citation","url_citation":{"url":"https://a.example/"}}]}}]})",
        R"({"choices":[{"message":{"annotations":{"type":"url_citation"}}}]})",
        R"j({"citations":["ftp://a.example/","javascript:alert(1)","https://a.example/ b","https://a.example/\n",""]})j",
        R"(not json {"citations":["https://a.example/"]})",
        R"([{"citations":["https://a.example/"]}])",
    };
    for (const char* text : cases) {
        SCOPED_TRACE(text);
        EXPECT_TRUE(read(text).empty());
    }
}

TEST(Sources, AreBounded) {
    nlohmann::json many = {{"citations", nlohmann::json::array()}};
    for (int i = 0; i < 10000; ++i) many["citations"].push_back("https://a.example/" + std::to_string(i));
    const auto items = read(many.dump());
    ASSERT_EQ(items.size(), MAX_SOURCES);
    EXPECT_EQ(items.back().url, "https://a.example/49");

    const std::string longest = "https://a.example/" + std::string(MAX_SOURCE_URL_BYTES - 18, 'x');
    ASSERT_EQ(longest.size(), MAX_SOURCE_URL_BYTES);
    EXPECT_EQ(read(nlohmann::json{{"citations", {longest, longest + "y"}}}.dump()).size(), 1U);

    // Titles are one line of display text, cut on a character boundary.
    const std::string title = "第一行\n第二行\t" + std::string(1000, 'x');
    const auto titled =
        read(nlohmann::json{{"search_results", {{{"url", "https://a.example/"}, {"title", title}}}}}.dump());
    ASSERT_EQ(titled.size(), 1U);
    EXPECT_TRUE(titled[0].title.starts_with("第一行 第二行 xxx"));
    EXPECT_LE(titled[0].title.size(), MAX_SOURCE_TITLE_BYTES);
}

TEST(Sources, ListText) {
    EXPECT_EQ(format_sources({}), "");
    EXPECT_EQ(format_sources({{"https://a.example/", "甲"}, {"https://b.example/", ""}}),
              "**来源**:\n1. 甲 - https://a.example/\n2. https://b.example/");
    EXPECT_EQ(with_sources("答案", {}), "答案");
    EXPECT_EQ(with_sources("答案", {{"https://a.example/", ""}}), "答案\n\n**来源**:\n1. https://a.example/");
    EXPECT_EQ(with_sources("", {{"https://a.example/", ""}}), "**来源**:\n1. https://a.example/");
}

TEST(Sources, StreamedChunksAddUp) {
    StreamReader reader(1048576);
    ASSERT_TRUE(reader.feed(
        "data: {\"choices\":[{\"delta\":{\"content\":\"你\"}}],\"citations\":[\"https://a.example/\"]}\n\n"
        "data: {\"choices\":[{\"delta\":{\"content\":\"好\",\"annotations\":[{\"type\":\"url_citation\","
        "\"url_citation\":{\"url\":\"https://b.example/\",\"title\":\"B\"}}]}}],"
        "\"citations\":[\"https://a.example/\"]}\n\n"
        // A chunk that does not read as a response contributes nothing, its citations included.
        "data: {\"citations\":[\"https://c.example/\"]}\n\n"
        "data: {\"choices\":[],\"search_results\":[{\"url\":\"https://d.example/\",\"title\":\"D\"}]}\n\n"
        "data: [DONE]\n\n"));
    EXPECT_EQ(reader.finish(), "你好");
    EXPECT_EQ(reader.sources().items(),
              (std::vector<Source>{
                  {"https://a.example/", ""}, {"https://b.example/", "B"}, {"https://d.example/", "D"}}));
}

std::string sse_with_citations(const std::vector<std::string>& contents, const std::string& url) {
    std::string body;
    for (const auto& c : contents) {
        body += "data: " +
                nlohmann::json{{"choices", {{{"delta", {{"content", c}}}}}}, {"citations", {url}}}.dump() +
                "\n\n";
    }
    return body + "data: [DONE]\n\n";
}

TEST(Sources, EndTheResultOfEachSearch) {
    FakeProvider provider([](const RecordedRequest& r) {
        if (r.is_split_request()) return Reply::planner(r, {"a", "b"});
        const std::string user = r.user_message();
        if (user == "b") return Reply::answer(r, "rb");  // no sources: its block is as always
        if (!r.stream()) {
            return Reply::status_body(
                200,
                R"({"choices":[{"message":{"content":"ra"}}],"search_results":[{"url":"https://a.example/","title":"A"}]})",
                "application/json");
        }
        return Reply::raw_stream(sse_with_citations({"r", "a"}, "https://a.example/"));
    });
    for (const bool stream : {false, true}) {
        SCOPED_TRACE(stream ? "streamed" : "non-streamed");
        Config config = test_config(provider.url());
        config.stream = stream;
        const std::string line = stream ? "1. https://a.example/" : "1. A - https://a.example/";

        const auto direct = SearchClient::create(config).value();
        const auto answer = run_blocking(direct.search_with("a", {}));
        ASSERT_TRUE(answer) << answer.error().display();
        EXPECT_EQ(answer->text, "ra\n\n**来源**:\n" + line);
        ASSERT_EQ(answer->sources.size(), 1U);
        EXPECT_EQ(run_blocking(direct.search("b")).value(), "rb");

        config.max_query_plan = 2;
        const auto split = SearchClient::create(config).value();
        const auto blocks = run_blocking(split.search_with("q", {}));
        ASSERT_TRUE(blocks);
        EXPECT_EQ(blocks->text, "## 子查询 1 结果\n\n**子问题**: a\n\nra\n\n**来源**:\n" + line +
                                    "\n\n## 子查询 2 结果\n\n**子问题**: b\n\nrb\n\n");
        EXPECT_EQ(blocks->sources.size(), 1U);
    }
}

}  // namespace
}  // namespace veltrin
