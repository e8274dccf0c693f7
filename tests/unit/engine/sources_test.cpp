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

// Reads one response text into a fresh list, so no case sees sources from another. The items are
// returned by value because the list ends with this function.
std::vector<Source> read(std::string_view text) {
    SourceList list;
    list.add_from(text);
    return list.items();
}

// Covers the places a source may be named: citations, search_results, and the annotations of a
// message or a delta, nested or flat. A source without a title gets an empty one. In the mixed
// case a.example is listed first without a title; the later search result adds "A" to that entry
// and does not move or repeat it.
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

// A field of the wrong type or shape is passed over without an error, and the list stays empty.
// The same holds for text that is not entirely JSON and for a top-level array. URLs are refused
// for another scheme, for a space or line break inside, and for being empty.
TEST(Sources, MalformedFieldsAreSkipped) {
    // The entry with the delimiter j needs it because its text contains a parenthesis followed by
    // a quote. In the raw strings, \n is two characters that the JSON parser turns into a real
    // line break.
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
    // The array is created explicitly so that push_back has an array to append to from the first
    // entry on.
    nlohmann::json many = {{"citations", nlohmann::json::array()}};
    for (int i = 0; i < 10000; ++i) many["citations"].push_back("https://a.example/" + std::to_string(i));
    const auto items = read(many.dump());
    ASSERT_EQ(items.size(), MAX_SOURCES);
    // Numbering starts at 0, so ending at 49 means the first 50 entries were kept and the rest
    // ignored.
    EXPECT_EQ(items.back().url, "https://a.example/49");

    const std::string longest = "https://a.example/" + std::string(MAX_SOURCE_URL_BYTES - 18, 'x');
    ASSERT_EQ(longest.size(), MAX_SOURCE_URL_BYTES);
    // The limit itself is allowed. One byte more and the URL is dropped, not shortened, since a
    // cut URL would lead somewhere else.
    EXPECT_EQ(read(nlohmann::json{{"citations", {longest, longest + "y"}}}.dump()).size(), 1U);

    // Titles are one line of display text, cut on a character boundary.
    const std::string title = "第一行\n第二行\t" + std::string(1000, 'x');
    const auto titled =
        read(nlohmann::json{{"search_results", {{{"url", "https://a.example/"}, {"title", title}}}}}.dump());
    ASSERT_EQ(titled.size(), 1U);
    // The line break and the tab have each become a single space.
    EXPECT_TRUE(titled[0].title.starts_with("第一行 第二行 xxx"));
    // An upper bound, not an exact size, because a cut that respects character boundaries may stop
    // short of the limit.
    EXPECT_LE(titled[0].title.size(), MAX_SOURCE_TITLE_BYTES);
}

// An empty list gives no heading, so an answer without sources is unchanged. The blank line before
// the heading is there to part it from the answer and is left out when the answer is empty. A
// source without a title shows its URL alone, with no dash.
TEST(Sources, ListText) {
    EXPECT_EQ(format_sources({}), "");
    EXPECT_EQ(format_sources({{"https://a.example/", "甲"}, {"https://b.example/", ""}}),
              "**来源**:\n1. 甲 - https://a.example/\n2. https://b.example/");
    EXPECT_EQ(with_sources("答案", {}), "答案");
    EXPECT_EQ(with_sources("答案", {{"https://a.example/", ""}}), "答案\n\n**来源**:\n1. https://a.example/");
    EXPECT_EQ(with_sources("", {{"https://a.example/", ""}}), "**来源**:\n1. https://a.example/");
}

// Hosts show results as Markdown: a URL keeps only what a reader can follow as shown, and nothing in it
// may close or open a link. "" = dropped.
TEST(Sources, UrlsAreInert) {
    // 18 + (limit - 20) leaves this 2 bytes below the limit. Adding "()" gives exactly the limit
    // as written, but the encoded form %28%29 takes 6 bytes and ends 4 over, so it is dropped.
    // Adding "x" ends 1 below and is kept.
    const std::string near_limit = "https://a.example/" + std::string(MAX_SOURCE_URL_BYTES - 20, 'x');
    // Three outcomes are covered. Ordinary URLs stay as written, including the case of the scheme.
    // Brackets, quotes and similar characters after the host are percent-encoded. The URL is
    // dropped for another scheme, a missing host, brackets in the host, invisible or control
    // characters, or a character reference such as &lrm; in the query, while a plain & between
    // parameters stays.
    struct Case {
        std::string url;
        std::string expected;
    } cases[] = {
        {"HTTPS://A.example/x?q=1&b=2#f", "HTTPS://A.example/x?q=1&b=2#f"},
        {"https://zh.wikipedia.org/wiki/北京", "https://zh.wikipedia.org/wiki/北京"},
        {"https://a.example/*x*_y_~z~", "https://a.example/*x*_y_~z~"},
        {"javascript:alert(1)", ""},
        {"JavaScript:alert(1)//https://a.example/", ""},
        {"data:text/html,<script>alert(1)</script>", ""},
        {"https://", ""},
        {"http:///x", ""},
        {"https://en.wikipedia.org/wiki/Foo_(bar)", "https://en.wikipedia.org/wiki/Foo_%28bar%29"},
        {"https://a.example/](javascript:alert(1))", "https://a.example/%5D%28javascript:alert%281%29%29"},
        {"http://a.example/)![x](http://evil.example/beacon)",
         "http://a.example/%29!%5Bx%5D%28http://evil.example/beacon%29"},
        {"https://a.example/<b>\"q\"{|}^`\\", "https://a.example/%3Cb%3E%22q%22%7B%7C%7D%5E%60%5C"},
        {"https://[::1]/x", ""},
        {"https://a.example(x)/", ""},
        {"https://a.example<b>/", ""},
        {"https://a.example/\u202Egpj.exe", ""},
        {"https://a.example/\u2066x\u2069", ""},
        {"https://a.example/\u200Fx", ""},
        {"https://a.example/\u061Cx", ""},
        {"https://a.example/\u2028x", ""},
        {"https://a.example/\u2029x", ""},
        {"https://a.example/\u200Bx", ""},
        {"https://a.example/\u00A0x", ""},
        {"https://a.example/\xC2\x85x", ""},
        {"https://a.example/\rx", ""},
        {"https://a.example/\x7Fx", ""},
        {"https://a.example/?a=1&#x202E;", ""},
        {"https://a.example/?a=1&lrm;b", ""},
        {"https://a.example/?a=1&#8238;", ""},
        // Encoding may not take a URL past the bound.
        {near_limit + "()", ""},
        {near_limit + "x", near_limit + "x"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        SourceList list;
        list.add(c.url, "");
        if (c.expected.empty()) {
            EXPECT_TRUE(list.empty());
        } else {
            // Stops the case here if nothing was stored, since the next line reads the first item.
            ASSERT_EQ(list.items().size(), 1U);
            EXPECT_EQ(list.items()[0].url, c.expected);
        }
    }

    // One page is listed once, whichever way its provider wrote it.
    SourceList list;
    // Stored as %28x%29. The second spelling is already encoded and its percent signs are not
    // encoded again, so both compare equal and the later title fills in the empty one.
    list.add("https://a.example/(x)", "");
    list.add("https://a.example/%28x%29", "X");
    EXPECT_EQ(list.items(), (std::vector<Source>{{"https://a.example/%28x%29", "X"}}));
}

// A title reads as itself however a host renders it: one line, no direction controls, and no Markdown or
// HTML structure. Ordinary titles are written as they came.
TEST(Sources, TitlesAreInert) {
    // Escaping depends on position. A dash, plus or hash is escaped at the start of a title but
    // not within it; "2024. " at the start gets a backslash, "2024.5" in the middle does not; an
    // opening parenthesis is escaped after a closing bracket, not after a space; & is escaped
    // where it begins a character reference, not in AT&T.
    struct Case {
        std::string title;
        std::string line;  // the source's line in the list
    } cases[] = {
        {"北京天气预报 - 中国天气网", "1. 北京天气预报 - 中国天气网 - https://a.example/"},
        {"Python (programming language) - Wikipedia",
         "1. Python (programming language) - Wikipedia - https://a.example/"},
        {"AT&T 2024.5 版本! 100% C++ 'q' \"q\" {x} | a=b; #1 - 3/4 $5 @x",
         "1. AT&T 2024.5 版本! 100% C++ 'q' \"q\" {x} | a=b; #1 - 3/4 $5 @x - https://a.example/"},
        {"[点击](javascript:alert(1))", "1. \\[点击\\]\\(javascript:alert(1)) - https://a.example/"},
        {"![x](http://evil.example/beacon)",
         "1. \\!\\[x\\]\\(http://evil.example/beacon) - https://a.example/"},
        {"[x][1]", "1. \\[x\\]\\[1\\] - https://a.example/"},
        {"<img src=x onerror=alert(1)>", "1. \\<img src=x onerror=alert(1)\\> - https://a.example/"},
        {"<https://evil.example/>", "1. \\<https://evil.example/\\> - https://a.example/"},
        {"**粗** _斜_ `代码` ~~删~~",
         "1. \\*\\*粗\\*\\* \\_斜\\_ \\`代码\\` \\~\\~删\\~\\~ - https://a.example/"},
        {"a\\", "1. a\\\\ - https://a.example/"},
        {"\\[x]", "1. \\\\\\[x\\] - https://a.example/"},
        {"# 标题", "1. \\# 标题 - https://a.example/"},
        {"- 项", "1. \\- 项 - https://a.example/"},
        {"+ 项", "1. \\+ 项 - https://a.example/"},
        {"=== x", "1. \\=== x - https://a.example/"},
        {"> 引用", "1. \\> 引用 - https://a.example/"},
        {"2024. 回顾", "1. 2024\\. 回顾 - https://a.example/"},
        {"1) 第一", "1. 1\\) 第一 - https://a.example/"},
        {"&lrm;x&#x202E;y&#8238;", "1. \\&lrm;x\\&#x202E;y\\&#8238; - https://a.example/"},
        {"abc\u202Adef\u202Eg\u2066h\u2067\u2068\u2069\u200E\u200F\u061Ci",
         "1. abcdefghi - https://a.example/"},
        {"一\u2028二\u2029三\r四\n五\xC2\x85六\x1B[31m七",
         "1. 一 二 三 四 五 六 \\[31m七 - https://a.example/"},
        {"\u202E\u2028", "1. https://a.example/"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.title);
        SourceList list;
        // Line separators and other control characters turn into spaces, while direction marks
        // vanish without leaving one. A title made up of nothing else ends up empty, and the
        // source is then listed as untitled.
        list.add("https://a.example/", c.title);
        EXPECT_EQ(format_sources(list.items()), "**来源**:\n" + c.line);
    }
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
    // c.example is missing because of the stream reader, not the list: SourceList itself accepts
    // citations from a text without choices, as the bounds test shows.
    EXPECT_EQ(reader.sources().items(),
              (std::vector<Source>{
                  {"https://a.example/", ""}, {"https://b.example/", "B"}, {"https://d.example/", "D"}}));
}

// Builds a streamed reply with one chunk for each piece of content. The same citation is repeated
// in each chunk, so a reader that did not remove duplicates would list it several times.
std::string sse_with_citations(const std::vector<std::string>& contents, const std::string& url) {
    std::string body;
    for (const auto& c : contents) {
        // The extra level of braces around delta matters: it makes choices an array holding one
        // object, where one level less would make it an object.
        body += "data: " +
                nlohmann::json{{"choices", {{{"delta", {{"content", c}}}}}}, {"citations", {url}}}.dump() +
                "\n\n";
    }
    return body + "data: [DONE]\n\n";
}

// Checks both reply modes, for a direct search and for a split one. In the split result the
// sources belong to the block of the sub-query that named them, not to the end of the whole text.
TEST(Sources, EndTheResultOfEachSearch) {
    FakeProvider provider([](const RecordedRequest& r) {
        if (r.is_split_request()) return Reply::planner(r, {"a", "b"});
        const std::string user = r.user_message();
        if (user == "b") return Reply::answer(r, "rb");  // no sources: its block is as always
        // Non-streamed replies name the source through search_results with a title, streamed ones
        // through citations without. That is why the expected line differs between the two modes.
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

        // Raised after the direct client has been created and used, so the two clients differ only
        // in their plan.
        config.max_query_plan = 2;
        const auto split = SearchClient::create(config).value();
        const auto blocks = run_blocking(split.search_with("q", {}));
        ASSERT_TRUE(blocks);
        // The list closes block 1 and is followed by the blank line that ends a block. Block 2
        // named no sources and has no heading.
        EXPECT_EQ(blocks->text, "## 子查询 1 结果\n\n**子问题**: a\n\nra\n\n**来源**:\n" + line +
                                    "\n\n## 子查询 2 结果\n\n**子问题**: b\n\nrb\n\n");
        // The split answer also carries the sources of its sub-queries as data, next to the text.
        EXPECT_EQ(blocks->sources.size(), 1U);
    }
}

// What a search returns (the tool's text and the REST answer's list) carries a hostile provider's sources
// inert: the text escaped for Markdown, the list cleaned but not escaped, since it is data.
TEST(Sources, AHostileProvidersSourcesReachTheResultInert) {
    // Of these four results the second and third are dropped for their URLs, whatever their titles
    // say. The first survives with its parentheses encoded and the direction mark removed from its
    // title, and the last is ordinary.
    const nlohmann::json results = {
        {{"title", "![x](http://evil.example/beacon)\u202E"}, {"url", "https://a.example/(1)"}},
        {{"title", "[点击](javascript:alert(1))"}, {"url", "javascript:alert(1)"}},
        {{"title", "<b>\u2028粗</b>"}, {"url", "https://b.example/\u202Efdp.exe"}},
        {{"title", "普通标题"}, {"url", "https://c.example/"}},
    };
    FakeProvider provider([&results](const RecordedRequest& r) {
        // The results are the same in both modes; what differs is whether the answer sits in a
        // message or in a delta.
        nlohmann::json body = {{"search_results", results}};
        if (!r.stream()) {
            body["choices"] = {{{"message", {{"content", "答"}}}}};
            return Reply::status_body(200, body.dump(), "application/json");
        }
        body["choices"] = {{{"delta", {{"content", "答"}}}}};
        return Reply::raw_stream("data: " + body.dump() + "\n\ndata: [DONE]\n\n");
    });
    for (const bool stream : {false, true}) {
        SCOPED_TRACE(stream ? "streamed" : "non-streamed");
        Config config = test_config(provider.url());
        config.stream = stream;
        const auto answer = run_blocking(SearchClient::create(config).value().search_with("q", {}));
        ASSERT_TRUE(answer) << answer.error().display();
        // Numbering runs over the sources that were kept, so the fourth result is listed as 2.
        EXPECT_EQ(answer->text,
                  "答\n\n**来源**:\n"
                  "1. \\!\\[x\\]\\(http://evil.example/beacon) - https://a.example/%281%29\n"
                  "2. 普通标题 - https://c.example/");
        // The title has no backslashes here, which shows that escaping happens when the text is
        // written and not when the source is stored. Removing the direction mark and encoding the
        // URL happen earlier, so the text and the list agree on both.
        EXPECT_EQ(answer->sources,
                  (std::vector<Source>{{"https://a.example/%281%29", "![x](http://evil.example/beacon)"},
                                       {"https://c.example/", "普通标题"}}));
    }
}

}  // namespace
}  // namespace veltrin
