/*
 * Covers the pure steps around one chat request, with no network involved. Going out, the endpoint
 * URL is built, the timestamp is put into the system prompt and the JSON body is written. Coming
 * back, a body is decoded into the answer text, or a status is turned into an API error whose
 * fixed message leaves the provider's own text to the log.
 */
#include "engine/chat_request.h"

#include <gtest/gtest.h>

#include "engine_test_util.h"

namespace veltrin {
namespace {

// The path is appended unless the URL already ends with it, and a single trailing slash is not
// doubled. Nothing is parsed or trimmed, so a query string or a space simply ends up in front of
// the path.
TEST(BuildChatUrl, LooksOnlyAtTheEnd) {
    struct Case {
        const char* api_url;
        const char* expected;
    } cases[] = {
        {"http://127.0.0.1:8080", "http://127.0.0.1:8080/v1/chat/completions"},
        {"http://127.0.0.1:8080/", "http://127.0.0.1:8080/v1/chat/completions"},
        {"https://api.example/v1/chat/completions", "https://api.example/v1/chat/completions"},
        // A trailing version segment is not recognised: it is doubled.
        {"https://api.example/v1", "https://api.example/v1/v1/chat/completions"},
        {" https://api.example/x?y=1 ", " https://api.example/x?y=1 /v1/chat/completions"},
        {"", "/v1/chat/completions"},
    };
    for (const auto& c : cases) EXPECT_EQ(build_chat_url(c.api_url), c.expected) << c.api_url;
}

TEST(ChatRequestBody, IsCompactWithKeysInDeclaredOrder) {
    EXPECT_EQ(build_chat_request_body("m-1", "系统 \"提示\"", "问题\n第二行", true),
              R"({"model":"m-1","messages":[{"role":"system","content":"系统 \"提示\""},)"
              R"({"role":"user","content":"问题\n第二行"}],"stream":true})");
    EXPECT_EQ(build_chat_request_body("", "", "", false),
              R"({"model":"","messages":[{"role":"system","content":""},{"role":"user","content":""}],)"
              R"("stream":false})");
}

TEST(SystemPrompt, EveryPlaceholderGetsTheSameTimestamp) {
    EXPECT_EQ(render_system_prompt("a {current_time} b {current_time}", "2025-01-31 14:05:09 Friday"),
              "a 2025-01-31 14:05:09 Friday b 2025-01-31 14:05:09 Friday");
    // Braces alone mean nothing: {current} is not the placeholder and stays as it is.
    EXPECT_EQ(render_system_prompt("no placeholder {current}", "X"), "no placeholder {current}");
    EXPECT_EQ(render_system_prompt("{current_time}{current_time}", "T"), "TT");
}

// Three outcomes are kept apart: an answer, which may be empty; a Protocol error when the JSON
// decodes but offers no first message; and an Http error when the body does not decode into the
// expected shape.
TEST(ReadJsonResponse, DecodingRules) {
    EXPECT_EQ(read_json_response(R"({"choices":[{"message":{"content":"答案"}}]})").value(), "答案");
    EXPECT_EQ(read_json_response(R"({"choices":[{"message":{"content":""}}],"id":"x"})").value(), "");
    // Further choices and a delta are ignored.
    EXPECT_EQ(read_json_response(R"({"choices":[{"message":{"content":"a"},"delta":{}},{"x":1}]})").value(),
              "a");

    auto empty = read_json_response(R"({"choices":[]})");
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().display(), "协议错误: 响应格式错误");
    // A first choice without a message, or with a null one (an absent optional), is the format error.
    for (const char* body : {R"({"choices":[{"delta":{"content":"x"}}]})", R"({"choices":[{}]})",
                             R"({"choices":[{"message":null,"delta":null}]})"}) {
        auto no_message = read_json_response(body);
        ASSERT_FALSE(no_message) << body;
        EXPECT_EQ(no_message.error(), SearchError::protocol("响应格式错误")) << body;
    }

    // Undecodable bodies are HTTP errors carrying the decoding error.
    for (const char* body :
         {R"({"choices":[{"message":{"content":null}}]})", R"({"choices":[{"message":{}}]})",
          R"({"error":{"message":"x"}})", "not json", "", R"({"choices":[]} trailing)",
          // The whole body is decoded: a broken later choice or a mistyped delta fails it too.
          R"({"choices":null})", R"({"choices":[null]})",
          R"({"choices":[{"message":{"content":"a"}},{"message":{}}]})",
          R"({"choices":[{"message":{"content":"a"},"delta":{"content":5}}]})",
          R"({"choices":[{"message":{"content":"a","content":"b"}}]})",
          "{\"choices\":[{\"message\":{\"content\":\"\xFF\"}}]}"}) {
        auto r = read_json_response(body);
        ASSERT_FALSE(r) << body;
        // The kind separates these from the format error above: an absent or null message is
        // tolerated by the decoder, but a message without string content is not.
        EXPECT_EQ(r.error().kind(), SearchError::Kind::Http) << body;
        EXPECT_FALSE(r.error().message().empty()) << body;
    }
}

// Listed codes have their own message, 500 to 599 share one, and the rest get the general text.
// The neighbours 412, 428, 430 and 600 guard the edges of those matches.
TEST(ErrorFromStatus, MessageTable) {
    struct Case {
        long status;
        const char* message;
    } cases[] = {
        {400, "请求参数错误，请检查查询内容"},
        {401, "认证失败，请检查 API_KEY 是否正确"},
        {403, "访问被拒绝，请检查 API_KEY 权限"},
        {404, "API 端点不存在，请检查 API_URL 配置"},
        {408, "请求超时，请稍后重试"},
        {413, "请求体过大，请减少查询内容"},
        {429, "请求过于频繁，建议稍后重试或切换 API 渠道"},
        {500, "服务暂时不可用，请稍后重试"},
        {501, "服务暂时不可用，请稍后重试"},
        {503, "服务暂时不可用，请稍后重试"},
        {599, "服务暂时不可用，请稍后重试"},
        {402, "请求失败，请稍后重试"},
        {405, "请求失败，请稍后重试"},
        {412, "请求失败，请稍后重试"},
        {428, "请求失败，请稍后重试"},
        {430, "请求失败，请稍后重试"},
        {600, "请求失败，请稍后重试"},
        {100, "请求失败，请稍后重试"},
        {302, "请求失败，请稍后重试"},
    };
    testing::LogCapture capture;
    for (const auto& c : cases) {
        // The empty body shows that the message comes from the status alone.
        const SearchError e = error_from_status(c.status, "", true);
        EXPECT_EQ(e, SearchError::api(static_cast<std::uint16_t>(c.status), c.message)) << c.status;
    }
}

TEST(ErrorFromStatus, LogsTheWholeBodyButKeepsItOutOfTheError) {
    testing::LogCapture capture;
    const SearchError e = error_from_status(503, "<html>\n<b>down</b> \xFF</html>", true);
    EXPECT_EQ(e.display(), "API 错误 (HTTP 503): 服务暂时不可用，请稍后重试");
    // Undecodable bytes become U+FFFD; line feeds of the body are shown escaped, so the event is one line.
    EXPECT_NE(capture.text().find(" ERROR API 错误 (HTTP 503): <html>\\n<b>down</b> \xEF\xBF\xBD</html>\n"),
              std::string::npos)
        << capture.text();
    // With false as the last argument the error is built as usual but nothing is logged, so the
    // count below is still 1, from the 503.
    const SearchError quiet = error_from_status(500, "", false);
    EXPECT_EQ(quiet.code(), 500);
    EXPECT_EQ(capture.at("ERROR").size(), 1U);
    (void)error_from_status(500, "", true);
    // An empty body is still logged, leaving the prefix with nothing after it.
    EXPECT_EQ(capture.at("ERROR").back(), "API 错误 (HTTP 500): ");
}

// A fixed set, not a range: 500 to 504 belong to it, but 505 and 599 do not, although
// error_from_status gives them the same message.
TEST(RetryLogStatuses, ChooseOnlyTheWording) {
    for (std::uint16_t code : {401, 402, 403, 408, 429, 500, 501, 502, 503, 504}) {
        EXPECT_TRUE(is_retry_log_status(SearchError::api(code, "x"))) << code;
    }
    for (std::uint16_t code : {400, 404, 413, 505, 599})
        EXPECT_FALSE(is_retry_log_status(SearchError::api(code, "x")));
    // An error of another kind is never in the set, whatever its text.
    EXPECT_FALSE(is_retry_log_status(SearchError::http("x")));
}

}  // namespace
}  // namespace veltrin
