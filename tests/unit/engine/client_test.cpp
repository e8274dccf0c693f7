// The chat-completions client against the fake provider over real sockets: what goes on the wire, how
// answers are read, and how failures are retried.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <regex>

#include "engine/search_client.h"
#include "engine_test_util.h"
#include "support/fake_provider.h"

namespace veltrin {
namespace {

using testing::FakeProvider;
using testing::LogCapture;
using testing::RecordedRequest;
using testing::Reply;
using testing::run_blocking;
using testing::test_config;
using namespace std::chrono_literals;

// Retries pause for a few milliseconds rather than the production second.
constexpr auto RETRY_PAUSE = 30ms;

// Unwraps the created client so that the tests hold a plain SearchClient. The shortened pause set
// here is the one the retry test multiplies for its lower bound on elapsed time.
SearchClient make_client(const Config& config) {
    auto client = SearchClient::create(config, ClientOptions{.retry_pause = RETRY_PAUSE});
    EXPECT_TRUE(client.has_value());
    return std::move(*client);
}

// Runs the request coroutine to its end, so a test can read the Result like that of an ordinary
// call. retries counts the attempts after the first: 0 sends one request, 2 sends up to three.
// Without an override the configured prompt and model are used.
Result<std::string> chat(const SearchClient& client, std::string user, std::uint32_t retries = 0,
                         std::optional<ChatOverride> override_with = std::nullopt) {
    return run_blocking(client.send_chat_request(std::move(user), std::move(override_with), retries));
}

TEST(ChatClient, SendsExactlyTheRequest) {
    FakeProvider provider([](const RecordedRequest& r) { return Reply::answer(r, "ok"); });
    // The trailing slash must not double up in the path: the target expected below is the same one
    // the planner test gets from a URL without it.
    Config config = test_config(provider.url() + "/");
    config.system_prompt = "时间 {current_time} 与 {current_time}";
    config.api_key = "sk-abc";
    const auto client = make_client(config);

    ASSERT_EQ(chat(client, "今天的新闻").value(), "ok");
    const auto requests = provider.requests();
    ASSERT_EQ(requests.size(), 1U);
    const auto& r = requests[0];
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.target, "/v1/chat/completions");
    EXPECT_EQ(r.header("Authorization"), "Bearer sk-abc");
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    // libcurl can add "Expect: 100-continue" to a POST by itself, which makes the client wait for
    // an interim response before it sends the body.
    EXPECT_FALSE(r.has_header("Expect"));
    EXPECT_FALSE(r.has_header("Cookie"));
    // No default headers beyond what the request itself needs.
    EXPECT_FALSE(r.has_header("User-Agent"));

    // One timestamp, "%Y-%m-%d %H:%M:%S %A", in both places.
    static const std::regex body_shape(
        R"re(\{"model":"search-model","messages":\[\{"role":"system","content":"时间 )re"
        R"re((\d{4}-\d\d-\d\d \d\d:\d\d:\d\d [A-Z][a-z]+day) 与 (\d{4}-\d\d-\d\d \d\d:\d\d:\d\d [A-Z][a-z]+day)"\},)re"
        R"re(\{"role":"user","content":"今天的新闻"\}\],"stream":false\})re");
    std::smatch m;
    // regex_match has to cover the whole body, so an extra field, another field order or added
    // white space fails here, not just a wrong value.
    ASSERT_TRUE(std::regex_match(r.body, m, body_shape)) << r.body;
    // The two captures are the two expanded placeholders. Reading the clock once per placeholder
    // could make them differ when a second passes in between.
    EXPECT_EQ(m[1].str(), m[2].str());
}

TEST(ChatClient, PlannerPromptAndModelAreSentVerbatim) {
    FakeProvider provider([](const RecordedRequest& r) { return Reply::answer(r, "[]"); });
    Config config = test_config(provider.url());
    config.stream = true;
    const auto client = make_client(config);
    // The override replaces both the system prompt and the model. Its {current_time} stays as
    // written, unlike the one in the configured system_prompt, while the stream flag still comes
    // from the configuration.
    ASSERT_TRUE(chat(client, "u", 0, ChatOverride{"拆分 {current_time}", "analysis-x"}));
    const auto r = provider.requests().at(0);
    EXPECT_EQ(r.body,
              R"({"model":"analysis-x","messages":[{"role":"system","content":"拆分 {current_time}"},)"
              R"({"role":"user","content":"u"}],"stream":true})");
    EXPECT_EQ(r.target, "/v1/chat/completions");
}

TEST(ChatClient, ReadsAnswersInEveryForm) {
    // With filtering on, the block goes first, then the blank lines and spaces left at the start
    // and the spaces at the end are trimmed, and "\n \t\n" shrinks to "\n\n". What remains is the
    // two-line answer expected in the filtered cases; without filtering the string comes back
    // untouched.
    const std::string think = "<think>推理\n过程</think>\n\n  答案：晴天\n \t\n明天多云  ";
    // stream and filter are copied into the configuration of a fresh client for each row. The
    // reply is a function since some rows build theirs from the think string above.
    struct Case {
        const char* name;
        bool stream;
        bool filter;
        std::function<Reply(const RecordedRequest&)> reply;
        std::string expected;
    } cases[] = {
        {"json", false, false, [](const RecordedRequest&) { return Reply::json("你好，世界"); },
         "你好，世界"},
        {"json empty content", false, false, [](const RecordedRequest&) { return Reply::json(""); }, ""},
        {"json filtered", false, true, [&](const RecordedRequest&) { return Reply::json(think); },
         "答案：晴天\n\n明天多云"},
        {"json unfiltered", false, false, [&](const RecordedRequest&) { return Reply::json(think); }, think},
        {"stream one byte chunks", true, false,
         [](const RecordedRequest&) {
             // One byte per chunk cuts each three-byte character and each data line apart, so the
             // reader has to join bytes into whole lines before it parses them. The empty delta
             // adds nothing and does not end the answer.
             return Reply::sse({"你", "好", "", "世界"}, 1);
         },
         "你好世界"},
        {"stream odd chunks", true, false,
         [](const RecordedRequest&) {
             // Seven is a multiple of neither the two-byte Greek nor the three-byte Chinese
             // characters, so the cuts fall at shifting places within lines and characters.
             return Reply::sse({"αβγ", "中文"}, 7);
         },
         "αβγ中文"},
        {"stream filtered", true, true, [&](const RecordedRequest&) { return Reply::sse({think}, 5); },
         "答案：晴天\n\n明天多云"},
        // A provider that ignores "stream" and answers with one JSON object: no data lines, empty answer.
        {"stream but json", true, false, [](const RecordedRequest&) { return Reply::json("ignored"); }, ""},
        {"stream comments and nulls", true, false,
         [](const RecordedRequest&) {
             // Comment and event lines are skipped, and so is "data:" without a space after it,
             // hence no "no". A null content adds nothing, and a line ending in \r\n still yields
             // "yes". [DONE] does not stop the reading, so "-after" is appended. The last line has
             // no line feed and is dropped, which leaves "yes-after".
             return Reply::raw_stream(
                 ": comment\nevent: x\ndata:{\"choices\":[{\"delta\":{\"content\":\"no\"}}]}\n"
                 "data: {\"choices\":[{\"delta\":{\"content\":null}}]}\n"
                 "data: {\"choices\":[{\"delta\":{\"content\":\"yes\"}}]}\r\n"
                 "data: [DONE]\n"
                 "data: {\"choices\":[{\"delta\":{\"content\":\"-after\"}}]}\n"
                 "data: {\"choices\":[{\"delta\":{\"content\":\"tail\"}}]}",
                 3);
         },
         "yes-after"},
    };
    for (const auto& c : cases) {
        FakeProvider provider([&](const RecordedRequest& r) { return c.reply(r); });
        Config config = test_config(provider.url());
        config.stream = c.stream;
        config.filter_thinking = c.filter;
        const auto client = make_client(config);
        auto answer = chat(client, "q");
        // The text after << is evaluated only when the assertion fails, so error() is not called
        // on a Result that holds an answer.
        ASSERT_TRUE(answer) << c.name << ": " << answer.error().display();
        EXPECT_EQ(*answer, c.expected) << c.name;
    }
}

TEST(ChatClient, LargeStreamedAnswerPassesThroughBackpressure) {
    // Far more chunks than the per-transfer channel holds, so the transfer pauses and resumes many times.
    std::vector<std::string> deltas;
    std::string expected;
    for (int i = 0; i < 20000; ++i) {
        // The zero-padded number makes each piece unique, so a lost, repeated or swapped piece
        // changes the result. Each is 12 bytes (6 for the two characters, 5 digits, 1 dash),
        // 240000 bytes of content in all.
        deltas.push_back(fmt::format("片段{:05}-", i));
        expected += deltas.back();
    }
    FakeProvider provider([&](const RecordedRequest&) { return Reply::sse(deltas, 1000); });
    Config config = test_config(provider.url());
    config.stream = true;
    const auto client = make_client(config);
    EXPECT_EQ(chat(client, "q").value(), expected);
}

TEST(ChatClient, StreamedContentIsLimitedToMaxBufferSize) {
    // Lines stay below the line limit (a tenth); only the collected content reaches the total limit.
    for (std::size_t extra : {0U, 1U}) {
        std::vector<std::string> deltas(10, std::string(100000, 'x'));
        // Ten pieces of 100000 bytes plus 48576 make exactly 1048576, the configured limit, which
        // is still accepted. With extra = 1 the total is 1048577 and the request fails, so the
        // limit itself is inclusive.
        deltas.emplace_back(48576 + extra, 'y');
        FakeProvider provider([&](const RecordedRequest&) { return Reply::sse(deltas, 65536); });
        Config config = test_config(provider.url());
        config.stream = true;
        config.max_buffer_size = 1048576;
        const auto client = make_client(config);
        auto answer = chat(client, "q");
        if (extra == 0) {
            ASSERT_TRUE(answer) << answer.error().display();
            EXPECT_EQ(answer->size(), 1048576U);
        } else {
            ASSERT_FALSE(answer);
            EXPECT_EQ(answer.error().display(), "协议错误: 响应内容过大，超过 1 MB 限制");
        }
    }
}

// How a failure is classed depends on where reading stops. JSON of the right shape with no choice
// in it is a Protocol error; null content or HTML cannot be decoded into an answer and counts as
// Http, even with status 200; an error status is Api, with a text chosen by the status and not
// taken from the body.
TEST(ChatClient, NonStreamedFailures) {
    struct Case {
        const char* name;
        Reply reply;
        SearchError::Kind kind;
        std::string display;  // "" = only the kind is checked
    } cases[] = {
        {"empty choices", Reply::status_body(200, R"({"choices":[]})", "application/json"),
         SearchError::Kind::Protocol, "协议错误: 响应格式错误"},
        {"null content", Reply::status_body(200, R"({"choices":[{"message":{"content":null}}]})"),
         SearchError::Kind::Http, ""},
        {"html", Reply::status_body(200, "<html></html>", "text/html"), SearchError::Kind::Http, ""},
        {"500", Reply::status_body(500, "boom"), SearchError::Kind::Api,
         "API 错误 (HTTP 500): 服务暂时不可用，请稍后重试"},
        {"401", Reply::status_body(401, R"({"error":"bad key"})"), SearchError::Kind::Api,
         "API 错误 (HTTP 401): 认证失败，请检查 API_KEY 是否正确"},
    };
    for (auto& c : cases) {
        FakeProvider provider([&](const RecordedRequest&) { return c.reply; });
        const auto client = make_client(test_config(provider.url()));
        // Starts after the client exists and lives for one row, so the lines it holds belong to
        // this one request.
        LogCapture capture;
        auto answer = chat(client, "q");
        ASSERT_FALSE(answer) << c.name;
        EXPECT_EQ(answer.error().kind(), c.kind) << c.name << ": " << answer.error().display();
        if (!c.display.empty()) EXPECT_EQ(answer.error().display(), c.display) << c.name;
        // One attempt, no retry warning.
        EXPECT_TRUE(capture.at("WARN").empty()) << c.name;
        EXPECT_EQ(provider.request_count(), 1U);
    }
}

TEST(ChatClient, ErrorStatusLogsItsBody) {
    // The body of an error status is read whole, also when a streamed answer was asked for.
    for (bool stream : {false, true}) {
        FakeProvider provider([](const RecordedRequest&) {
            auto reply =
                Reply::status_body(503, "<html><body>Service Unavailable</body></html>", "text/html");
            // Replaces the single piece by two, sent 5 ms apart, so that the body does not arrive
            // in one read. The log line below must still hold both halves joined.
            reply.pieces = {"<html><body>Service ", "Unavailable</body></html>"};
            reply.piece_delay = std::chrono::milliseconds(5);
            return reply;
        });
        Config config = test_config(provider.url());
        config.stream = stream;
        const auto client = make_client(config);
        LogCapture capture;
        auto answer = chat(client, "q");
        ASSERT_FALSE(answer);
        // The caller gets the status and a fixed text for the user; the provider's own body goes
        // only to the ERROR line checked next.
        EXPECT_EQ(answer.error(), SearchError::api(503, "服务暂时不可用，请稍后重试"));
        EXPECT_EQ(
            capture.at("ERROR"),
            std::vector<std::string>{"API 错误 (HTTP 503): <html><body>Service Unavailable</body></html>"})
            << stream;
    }
}

// The ERROR line shows the body in the charset the response declares (UTF-8 when none is declared), and
// control characters of the body escaped, so the body cannot forge log lines.
TEST(ChatClient, ErrorBodyIsLoggedInItsDeclaredCharset) {
    // The byte E9 is é in ISO-8859-1 and must be logged as its UTF-8 form C3 A9. An unknown
    // charset is read as UTF-8, where the invalid byte FF turns into U+FFFD. In the last row CR,
    // LF and ESC become visible escapes, so the text stays on one log line.
    struct {
        std::string content_type;
        std::string body;
        std::string logged;
    } cases[] = {
        {"text/plain; charset=iso-8859-1", "caf\xe9 indisponible", "caf\xc3\xa9 indisponible"},
        {"text/plain; charset=GBK", "\xb2\xbb\xbf\xc9\xd3\xc3", "不可用"},
        {"text/plain", "caf\xc3\xa9", "café"},
        {"text/plain; charset=x-unknown", "caf\xc3\xa9 \xff", "café \xEF\xBF\xBD"},
        {"text/plain", "line one\r\n2025-01-01  00:00:00.00 ERROR forged\x1b[2J",
         "line one\\r\\n2025-01-01  00:00:00.00 ERROR forged\\u{1b}[2J"},
    };
    for (const auto& c : cases) {
        FakeProvider provider(
            [&](const RecordedRequest&) { return Reply::status_body(503, c.body, c.content_type); });
        const auto client = make_client(test_config(provider.url()));
        LogCapture capture;
        auto answer = chat(client, "q");
        ASSERT_FALSE(answer);
        EXPECT_EQ(answer.error(), SearchError::api(503, "服务暂时不可用，请稍后重试"));
        EXPECT_EQ(capture.at("ERROR"), std::vector<std::string>{"API 错误 (HTTP 503): " + c.logged})
            << c.content_type;
    }
}

// Headers, interim responses and trailers are bounded together; passing the bound fails the request in
// transport (Http), never as an API error of an interim status, and never reads on without limit.
TEST(ChatClient, OversizedHeadersTrailersAndInterimFloodsAreHttpErrors) {
    struct Case {
        const char* name;
        std::size_t trailer_bytes;      // after a chunked body, when non-zero
        std::size_t interim_responses;  // before the answer
        bool ok;
    } cases[] = {
        {"small trailers", std::size_t{10} * 1024, 0, true},
        {"trailers past the bound", std::size_t{4} * 1024 * 1024, 0, false},
        {"a few interim responses", 0, 3, true},
        {"interim responses past the bound", 0, 20000, false},
    };
    for (const auto& c : cases) {
        FakeProvider provider([&c](const RecordedRequest& r) {
            // Trailers exist only after a chunked body in HTTP/1.1, so those rows send the JSON
            // through raw_stream. The content is the same "ok", and a row fails only because of
            // its trailers or interim responses.
            Reply reply = c.trailer_bytes != 0
                              ? Reply::raw_stream(R"({"choices":[{"message":{"content":"ok"}}]})")
                              : Reply::answer(r, "ok");
            reply.trailer_bytes = c.trailer_bytes;
            reply.interim_responses = c.interim_responses;
            return reply;
        });
        const auto client = make_client(test_config(provider.url()));
        LogCapture capture;
        auto answer = chat(client, "q");
        if (c.ok) {
            EXPECT_EQ(answer, "ok") << c.name;
            continue;
        }
        ASSERT_FALSE(answer) << c.name;
        EXPECT_EQ(answer.error().kind(), SearchError::Kind::Http)
            << c.name << ": " << answer.error().display();
        // An error status is logged at ERROR, as the tests above show. An empty list here means
        // that no interim status was taken for the provider's answer.
        EXPECT_TRUE(capture.at("ERROR").empty()) << c.name;
    }
}

// Whatever the configuration checks let through, no control character is written into a header.
TEST(ChatClient, KeyWithALineBreakNeverReachesTheWire) {
    FakeProvider provider([](const RecordedRequest& r) { return Reply::answer(r, "ok"); });
    Config config = test_config(provider.url());
    // Written out unchecked, this value would end the Authorization header early and add a second
    // header to the request.
    config.api_key = "sk-abc\r\nX-Injected: yes";
    const auto client = make_client(config);
    auto answer = chat(client, "q");
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().kind(), SearchError::Kind::Http);
    // The refusal must not quote the value it refuses, or the key would end up wherever the error
    // is shown.
    EXPECT_EQ(answer.error().display().find("sk-abc"), std::string::npos);
    // No request was recorded, so the key is refused before anything is sent, not answered with an
    // error by the provider.
    EXPECT_EQ(provider.request_count(), 0U);
}

// With n retries there are n + 1 requests, n + 1 ERROR lines and n warnings. For 429 with two
// retries that is three requests, three ERROR lines, two warnings and at least 2 * 30 = 60 ms. A
// 400 is retried too, but its warning leaves out the status; 402 has no text of its own and gets
// the general one.
TEST(ChatClient, RetriesWithWarningsAndThePauseBetweenAttempts) {
    struct Case {
        int status;
        std::uint32_t retries;
        std::vector<std::string> warnings;
        std::string display;
    } cases[] = {
        {429,
         2,
         {"请求失败 (HTTP 429), 重试 1/2", "请求失败 (HTTP 429), 重试 2/2"},
         "API 错误 (HTTP 429): 请求过于频繁，建议稍后重试或切换 API 渠道"},
        {400, 1, {"请求失败, 重试 1/1"}, "API 错误 (HTTP 400): 请求参数错误，请检查查询内容"},
        {402, 1, {"请求失败 (HTTP 402), 重试 1/1"}, "API 错误 (HTTP 402): 请求失败，请稍后重试"},
        {500, 0, {}, "API 错误 (HTTP 500): 服务暂时不可用，请稍后重试"},
    };
    for (const auto& c : cases) {
        FakeProvider provider([&](const RecordedRequest&) { return Reply::status_body(c.status, "{}"); });
        const auto client = make_client(test_config(provider.url()));
        LogCapture capture;
        // steady_clock does not jump when the system time is changed, so the lower bound on the
        // elapsed time holds.
        const auto started = std::chrono::steady_clock::now();
        auto answer = chat(client, "q", c.retries);
        const auto elapsed = std::chrono::steady_clock::now() - started;
        ASSERT_FALSE(answer);
        EXPECT_EQ(answer.error().display(), c.display);
        EXPECT_EQ(capture.at("WARN"), c.warnings) << c.status;
        EXPECT_EQ(provider.request_count(), c.retries + 1U);
        EXPECT_EQ(capture.at("ERROR").size(), c.retries + 1U);
        // The pause between attempts (a lower bound: the rule, not a speed check).
        EXPECT_GE(elapsed, RETRY_PAUSE * c.retries) << c.status;
    }
}

TEST(ChatClient, SucceedsOnALaterAttempt) {
    std::atomic<int> calls{0};
    FakeProvider provider([&](const RecordedRequest& r) {
        // Only the first call fails. The counter is atomic so that the count is right whichever
        // thread runs the handler.
        return ++calls == 1 ? Reply::status_body(502, "bad gateway") : Reply::answer(r, "第二次");
    });
    const auto client = make_client(test_config(provider.url()));
    LogCapture capture;
    EXPECT_EQ(chat(client, "q", 3).value(), "第二次");
    EXPECT_EQ(capture.at("WARN"), std::vector<std::string>{"请求失败 (HTTP 502), 重试 1/3"});
    // A fresh request for every attempt.
    const auto requests = provider.requests();
    // Three retries were allowed and one was used: the first success ends the loop, and the
    // warning still counts against the limit as 1/3.
    ASSERT_EQ(requests.size(), 2U);
    EXPECT_EQ(requests[0].user_message(), requests[1].user_message());
}

TEST(ChatClient, ConnectionRefusedIsAnHttpErrorAndRetried) {
    std::string url;
    {
        // Lives just long enough to be given a port. Once it is destroyed nothing listens there,
        // so the connection is refused instead of timing out.
        FakeProvider gone([](const RecordedRequest&) { return Reply::json(""); });
        url = gone.url();
    }  // the port is closed now
    const auto client = make_client(test_config(url));
    LogCapture capture;
    auto answer = chat(client, "q", 1);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().kind(), SearchError::Kind::Http);
    EXPECT_TRUE(answer.error().display().starts_with("HTTP 错误: ")) << answer.error().display();
    // There was no response and so no status, which is why the warning lacks the "(HTTP n)" part.
    EXPECT_EQ(capture.at("WARN"), std::vector<std::string>{"请求失败, 重试 1/1"});
}

TEST(ChatClient, TotalTimeoutIsAnHttpError) {
    auto never = std::make_shared<testing::Gate>();
    FakeProvider provider(
        [&](const RecordedRequest& r) { return Reply::answer(r, "late").with_gate(never); });
    Config config = test_config(provider.url());
    config.timeout = 1;
    const auto client = make_client(config);
    auto answer = chat(client, "q");
    // Releases a reply that still waits at the gate before the provider is destroyed at the end of
    // the test. It stands before the assertions because a failing ASSERT returns at once and would
    // skip it.
    never->open();
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().kind(), SearchError::Kind::Http);
    EXPECT_NE(answer.error().message().find("timed out"), std::string::npos) << answer.error().message();
}

// The timeout is given in seconds: an answer well inside it must arrive (a timeout passed in the wrong
// unit, e.g. 1 ms for 1 s, fails here rather than only by chance elsewhere).
TEST(ChatClient, AnswerWithinTheTimeoutSucceeds) {
    for (const bool stream : {true, false}) {
        FakeProvider provider([](const RecordedRequest& r) {
            // 300 ms is far beyond a timeout misread as 1 ms, yet leaves 700 ms to spare within
            // the real one, so a slow machine does not fail the test.
            return Reply::answer(r, "in time").with_delay(std::chrono::milliseconds(300));
        });
        Config config = test_config(provider.url());
        config.timeout = 1;
        config.stream = stream;
        const auto client = make_client(config);
        auto answer = chat(client, "q");
        ASSERT_TRUE(answer) << "stream=" << stream << ": " << answer.error().display();
        EXPECT_EQ(*answer, "in time");
    }
}

TEST(ChatClient, BodyCutShortIsAnHttpError) {
    struct Case {
        const char* name;
        bool stream;
        Reply reply;
    } cases[] = {
        {"stream", true,
         [] {
             auto r = Reply::sse({"a", "b", "c"});
             // Part of the answer has already been delivered when the connection drops. That text
             // must be discarded and the failure reported, since the caller could not tell a cut
             // answer from a whole one.
             r.drop_after_pieces = 2;
             return r;
         }()},
        {"json", false,
         [] {
             auto r = Reply::json("whole answer");
             // Split after byte 10, so that with one piece sent the client holds only the
             // beginning of the JSON object when the connection closes.
             r.pieces = {r.pieces[0].substr(0, 10), r.pieces[0].substr(10)};
             r.drop_after_pieces = 1;
             return r;
         }()},
        {"no answer", false, Reply::dropped()},
    };
    for (auto& c : cases) {
        FakeProvider provider([&](const RecordedRequest&) { return c.reply; });
        Config config = test_config(provider.url());
        config.stream = c.stream;
        const auto client = make_client(config);
        auto answer = chat(client, "q");
        ASSERT_FALSE(answer) << c.name;
        EXPECT_EQ(answer.error().kind(), SearchError::Kind::Http)
            << c.name << ": " << answer.error().display();
    }
}

TEST(ChatClient, CopiesShareOnePoolAndReuseConnections) {
    FakeProvider provider([](const RecordedRequest& r) { return Reply::answer(r, "x"); });
    const auto client = make_client(test_config(provider.url()));
    const SearchClient copy = client;  // NOLINT(performance-unnecessary-copy-initialization): the point
    // One runtime, as in the server: its connection pool serves every client on it.
    auto five = [&]() -> asio::awaitable<int> {
        int ok = 0;
        for (int i = 0; i < 5; ++i) {
            // Even rounds use the original and odd ones the copy, three calls and two. Each is
            // awaited before the next begins, so the connection is idle again by then and one is
            // enough for all five.
            auto call = (i % 2 == 0 ? client : copy).send_chat_request("q", std::nullopt, 0);
            ok += (co_await std::move(call)).has_value() ? 1 : 0;
        }
        co_return ok;
    };
    EXPECT_EQ(run_blocking(five()), 5);
    EXPECT_EQ(provider.request_count(), 5U);
    EXPECT_EQ(provider.connections_accepted(), 1U);
    // A copy shares the configuration too, rather than holding its own.
    EXPECT_EQ(&copy.config(), &client.config());
}

TEST(ChatClient, ClientGoesAwayCleanlyWhileIdleAndAfterUse) {
    for (int i = 0; i < 20; ++i) {
        // No request is made, so nothing connects to this address; each round only creates a
        // client and destroys it unused.
        auto client = SearchClient::create(test_config("http://127.0.0.1:1"));
        ASSERT_TRUE(client);
    }
    FakeProvider provider([](const RecordedRequest& r) { return Reply::answer(r, "x"); });
    {
        // The client is destroyed at the end of this block while the provider is still running, so
        // it goes away after a finished request and not because its peer has gone.
        const auto client = make_client(test_config(provider.url()));
        ASSERT_TRUE(chat(client, "q"));
    }
    // Getting here is the result: a hang or a crash while a client is destroyed would keep the
    // test from reaching this line.
    SUCCEED();
}

}  // namespace
}  // namespace veltrin
