/*
 * Exercises the dispatcher that answers MCP requests over HTTP, with a scripted engine in place of
 * real searching. A test sets the engine's outcome, events and waiting condition, then sends a
 * request through the fixture, which blocks until the coroutine has its response. The engine notes
 * each search in a shared journal, so a test can also prove that none took place. Where a session
 * stream is passed in, engine events and the ticker's comment lines land in a channel that the
 * test drains itself. The last test stands apart and checks how request ids are spelled for the
 * log.
 */
#include "mcp/http_dispatcher.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <vector>

#include "mcp/mcp_methods.h"
#include "support/run_blocking.h"
#include "unit/mcp/mcp_test_util.h"
#include "util/log.h"

namespace veltrin {
namespace {

using nlohmann::json;
using testing::repeat;
using testing::run_blocking;
using namespace std::chrono_literals;

// What the engine saw, in order: "search:{query}".
struct Journal {
    std::mutex mutex;
    std::vector<std::string> entries;

    // The engine's coroutine adds entries while the test body reads them, so both sides take the
    // lock.
    void add(std::string entry) {
        std::lock_guard lock(mutex);
        entries.push_back(std::move(entry));
    }
    // Returns a copy, so the caller can compare it without holding the lock.
    std::vector<std::string> snapshot() {
        std::lock_guard lock(mutex);
        return entries;
    }
};

// A scripted engine: answers with `outcome`, optionally sending progress events first, and lets a
// test decide when the search returns through `until`.
class ScriptedEngine final : public SearchEngine {
public:
    // Keeps only a reference: the journal has to outlive the engine.
    explicit ScriptedEngine(Journal& journal) : journal_(journal) {}

    // Succeeds unless a test assigns an error with tl::unexpected.
    Result<std::string> outcome = std::string("答案");
    std::vector<ProgressEvent> events;
    std::function<bool()> until;  // polled every millisecond before answering

    asio::awaitable<Result<SearchAnswer>> search_with(std::string query,
                                                      SearchOptions options) const override {
        const std::optional<ProgressSender>& progress = options.progress;
        // Recorded before anything is sent or awaited, so a search that fails later is still in
        // the journal. The method is const, but the journal is held by reference and can be
        // written to.
        journal_.add("search:" + query);
        for (const auto& event : events) {
            // Without a progress sender the events are skipped and the search goes on to its
            // answer.
            if (progress) {
                auto sending = progress->send(event);
                // Each send is awaited before the next begins, so the events keep their order and
                // are handed over before the answer. An awaitable can only be moved, hence the
                // std::move.
                co_await std::move(sending);
            }
        }
        if (until) {
            asio::steady_timer timer(co_await asio::this_coro::executor);
            // The condition is tested before the first wait, so one that already holds costs no
            // delay. The 10000 rounds of at least 1 ms bound the wait to roughly ten seconds or
            // more: a condition that never comes true leads to a failed expectation and not to a
            // hanging test.
            for (int i = 0; i < 10000 && !until(); ++i) {
                timer.expires_after(1ms);
                co_await timer.async_wait(asio::use_awaitable);
            }
        }
        if (!outcome) co_return tl::unexpected(outcome.error());
        co_return SearchAnswer{*outcome, {}};
    }

private:
    Journal& journal_;
};

// A session stream whose events the test reads as they come.
struct Stream {
    async::EventChannel<net::SseEvent> channel = async::make_event_channel<net::SseEvent>(64);
    // Keeps what has been taken out of the channel, since an event can be received only once.
    std::vector<net::SseEvent> seen;

    std::optional<SessionSender> sender() const { return channel.sender; }
    // Everything queued so far.
    const std::vector<net::SseEvent>& events() {
        while (auto e = channel.receiver.try_receive()) seen.push_back(std::move(*e));
        return seen;
    }
    // Ticks arrive as SSE comment lines, engine events as named events with an empty comment, so
    // this counts ticks only.
    std::size_t comment_count() {
        std::size_t n = 0;
        for (const auto& e : events()) n += e.comment.empty() ? 0 : 1;
        return n;
    }
};

// The id defaults to 1; passing nullopt makes the call a notification.
JsonRpcRequest tool_call(std::optional<json> params, std::optional<json> id = json(1)) {
    return JsonRpcRequest{"2.0", "tools/call", std::move(params), std::move(id)};
}

json query_params(const std::string& query) {
    return json{{"name", "veltrin"}, {"arguments", {{"query", query}}}};
}

class HttpDispatcher : public ::testing::Test {
protected:
    void SetUp() override { log::configure(log::Level::Info, false); }

    // Runs the coroutine to its end before returning, so whatever a test examines afterwards is
    // the state after the call. Without a sink there is no session stream.
    JsonRpcResponse dispatch(const JsonRpcRequest& request, std::optional<SessionSender> sink = std::nullopt,
                             ToolCallOptions options = {}) {
        return run_blocking(handle_mcp_request_with_progress(request, context, std::move(sink), options));
    }

    // Members are destroyed in reverse order, so the journal must stay declared above the engine
    // that refers to it.
    Journal journal;
    std::shared_ptr<ScriptedEngine> engine = std::make_shared<ScriptedEngine>(journal);
    // The model name given here is the one the result's metadata has to report.
    ToolCallContext context{engine, "sonar"};
};

// The checks run in a fixed order: params must be an object, then the tool name must match
// exactly, then a string query must be present, then its length must fit. "Veltrin" without
// arguments therefore reports the unknown tool and not the missing query. A name that is not a
// string is shown as None, like an absent one.
TEST_F(HttpDispatcher, ToolCallArgumentsAreCheckedBeforeAnySearch) {
    struct Case {
        std::optional<json> params;
        std::string message;
    } cases[] = {
        {std::nullopt, "Invalid params"},
        {json::array({1}), "Invalid params"},
        {json("veltrin"), "Invalid params"},
        {json::object(), "Unknown tool: None"},
        {json{{"name", 5}, {"arguments", {{"query", "q"}}}}, "Unknown tool: None"},
        {json{{"name", "web_search"}, {"arguments", {{"query", "q"}}}},
         R"(Unknown tool: Some("web_search"))"},
        {json{{"name", "Veltrin"}}, R"(Unknown tool: Some("Veltrin"))"},
        {json{{"name", "a\"b\\c\n"}}, R"(Unknown tool: Some("a\"b\\c\n"))"},
        // The name is the client's text: only its first ECHO_LIMIT bytes come back.
        {json{{"name", repeat("t", 4 * 1024 * 1024)}},
         "Unknown tool: Some(\"" + repeat("t", ECHO_LIMIT) + "…(4194304 bytes)\")"},
        {json{{"name", "veltrin"}}, "Missing query parameter"},
        {json{{"name", "veltrin"}, {"arguments", "q"}}, "Missing query parameter"},
        {json{{"name", "veltrin"}, {"arguments", {{"q", "x"}}}}, "Missing query parameter"},
        {json{{"name", "veltrin"}, {"arguments", {{"query", 1}}}}, "Missing query parameter"},
        {json{{"name", "veltrin"}, {"arguments", {{"query", nullptr}}}}, "Missing query parameter"},
        {query_params(""), "Query must be between 1 and 10000 characters"},
        {query_params(repeat("a", 10001)), "Query must be between 1 and 10000 characters"},
        {query_params(repeat("搜", 10001)), "Query must be between 1 and 10000 characters"},
    };
    for (const auto& c : cases) {
        // Cut to 80 bytes so that the case with the 4 MiB name does not flood the failure output.
        SCOPED_TRACE(c.params ? c.params->dump().substr(0, 80) : "no params");
        const auto response = dispatch(tool_call(c.params, json("abc")));
        // A refused call still carries the caller's id, here a string, so that the client can
        // match the error.
        EXPECT_EQ(response.id, json("abc"));
        ASSERT_TRUE(response.error);
        EXPECT_EQ(*response.error, (JsonRpcError{INVALID_PARAMS, c.message}));
    }
    // None of the cases above may have reached the engine.
    EXPECT_TRUE(journal.snapshot().empty());
}

TEST_F(HttpDispatcher, QueriesUpToTenThousandCharactersAreSearched) {
    // 10000 Chinese characters are 30000 bytes: the bound counts characters.
    for (const std::string& query : {std::string("x"), repeat("a", 10000), repeat("搜", 10000)}) {
        const auto response = dispatch(tool_call(query_params(query)));
        // The streamed message is evaluated only when the assertion fails, which is when the
        // response is expected to hold an error instead of a result.
        ASSERT_TRUE(response.result) << response.error->message;
        // Unlike an unknown tool name, an accepted query is repeated in full, even at 30000 bytes.
        EXPECT_EQ((*response.result)["metadata"]["query"], query);
    }
}

TEST_F(HttpDispatcher, ResultCarriesMetadataWithTheModelOfTheCallsSettings) {
    engine->outcome = std::string("北京今天晴");
    // The blanks around the query are there to show that the metadata repeats the client's text
    // untrimmed.
    const auto response = dispatch(tool_call(query_params(" 北京天气 \n"), json(7)));
    ASSERT_TRUE(response.result);
    const json& result = *response.result;
    EXPECT_EQ(result["content"], json::parse(R"([{"text":"北京今天晴","type":"text"}])"));
    const json& metadata = result["metadata"];
    EXPECT_EQ(metadata["model"], "sonar");
    EXPECT_EQ(metadata["query"], " 北京天气 \n");
    EXPECT_TRUE(metadata["duration_ms"].is_number_unsigned());
    // The timestamp is in RFC 3339 form with a numeric UTC offset and not "Z". The date takes ten
    // characters, as in 2024-01-01, so the "T" sits at index 10.
    const auto timestamp = metadata["timestamp"].get<std::string>();
    EXPECT_EQ(timestamp.substr(timestamp.size() - 6), "+00:00") << timestamp;
    EXPECT_EQ(timestamp[10], 'T') << timestamp;
    // A successful result leaves isError out altogether instead of writing it as false.
    EXPECT_FALSE(result.contains("isError"));
    // Keys are written in ascending order, "metadata" after "content".
    const std::string text = serialize(response);
    EXPECT_LT(text.find("\"content\""), text.find("\"metadata\""));
    EXPECT_LT(text.find("\"duration_ms\""), text.find("\"model\""));
    EXPECT_LT(text.find("\"query\""), text.find("\"timestamp\""));
}

TEST_F(HttpDispatcher, DurationCoversTheSearch) {
    // Counted from the search's first poll, which comes after the dispatcher took its start instant.
    std::optional<std::chrono::steady_clock::time_point> start;
    // The first poll fixes the start and the condition holds 30 ms later. The dispatcher's own
    // span begins earlier and ends later, so it can only be longer; the lower bound below holds on
    // a slow machine too.
    engine->until = [&start] {
        if (!start) start = std::chrono::steady_clock::now();
        return std::chrono::steady_clock::now() - *start >= 30ms;
    };
    const auto response = dispatch(tool_call(query_params("q")));
    ASSERT_TRUE(response.result);
    EXPECT_GE((*response.result)["metadata"]["duration_ms"].get<std::uint64_t>(), 30U);
}

TEST_F(HttpDispatcher, FailedSearchIsErrorMinus32000WithTheDisplayText) {
    // The error's display text is "API 错误 (HTTP 401): Unauthorized"; the dispatcher puts "Search
    // failed: " in front and uses one code for it, with the HTTP status left in the text.
    engine->outcome = tl::unexpected(SearchError::api(401, "Unauthorized"));
    const auto response = dispatch(tool_call(query_params("q"), json("id-1")));
    EXPECT_EQ(
        serialize(response),
        R"({"jsonrpc":"2.0","id":"id-1","error":{"code":-32000,"message":"Search failed: API 错误 (HTTP 401): Unauthorized"}})");
    // A single entry: the dispatcher does not retry a failed search.
    EXPECT_EQ(journal.snapshot(), (std::vector<std::string>{"search:q"}));
}

// Apart from tools/call, the dispatcher must answer exactly as handle_mcp_request does. Each of
// the eight methods is tried with a numeric, a string and a missing id.
TEST_F(HttpDispatcher, OtherMethodsGoToTheMethodTableWithTheirId) {
    for (const auto& id :
         {std::optional<json>(json(3)), std::optional<json>(json("x")), std::optional<json>(std::nullopt)}) {
        for (const char* method : {"initialize", "tools/list", "prompts/list", "prompts/get",
                                   "resources/list", "resources/read", "ping", "notifications/initialized"}) {
            SCOPED_TRACE(method);
            const JsonRpcRequest request{"2.0", method, std::nullopt, id};
            EXPECT_EQ(serialize(dispatch(request)), serialize(handle_mcp_request(request)));
        }
    }
    // The loop only shows that both paths agree; this fixed text also pins what they agree on.
    EXPECT_EQ(serialize(dispatch(JsonRpcRequest{"2.0", "ping", std::nullopt, json(1)})),
              R"({"jsonrpc":"2.0","id":1,"error":{"code":-32601,"message":"Method not found: ping"}})");
}

TEST_F(HttpDispatcher, EngineEventsReachTheSessionStreamBeforeTheCallReturns) {
    engine->events = {ProgressEvent{"split_complete", R"({"count":2})"},
                      ProgressEvent{"progress", R"({"completed":1})"},
                      ProgressEvent{"progress", R"({"completed":2})"}};
    Stream stream;
    const auto response = dispatch(tool_call(query_params("q")), stream.sender());
    ASSERT_TRUE(response.result);
    // An exact comparison: the order must be kept, none may be lost, and no tick may fall among
    // them at the default interval.
    EXPECT_EQ(stream.events(),
              (std::vector<net::SseEvent>{net::SseEvent::named("split_complete", R"({"count":2})"),
                                          net::SseEvent::named("progress", R"({"completed":1})"),
                                          net::SseEvent::named("progress", R"({"completed":2})")}));
}

TEST_F(HttpDispatcher, TickerCountsInStepsOfFiveAndStopsWithTheSearch) {
    Stream stream;
    // Holds the search open until two ticks have come through, so the test waits for the ticker
    // instead of guessing a duration. Counting also drains the channel, which keeps it from
    // filling up.
    engine->until = [&stream] { return stream.comment_count() >= 2; };
    const auto response =
        dispatch(tool_call(query_params("q")), stream.sender(), ToolCallOptions{.progress_interval = 1ms});
    ASSERT_TRUE(response.result);
    // A copy, because the later call to events() may extend the underlying vector.
    const auto events = stream.events();
    ASSERT_GE(events.size(), 2U);
    EXPECT_EQ(events[0], net::SseEvent::comment_line("progress 5 searching..."));
    EXPECT_EQ(events[1], net::SseEvent::comment_line("progress 10 searching..."));
    // Stopped before the call returned: nothing arrives afterwards, however long one waits.
    const std::size_t at_return = events.size();
    // Waits 20 ms, about twenty periods of the 1 ms ticker. One that was still running would show
    // up in the count below.
    run_blocking([]() -> asio::awaitable<void> {
        asio::steady_timer timer(co_await asio::this_coro::executor, 20ms);
        co_await timer.async_wait(asio::use_awaitable);
    }());
    EXPECT_EQ(stream.events().size(), at_return);
}

// Both sources of progress are active here, an engine event and a 1 ms interval, but there is
// nowhere to send them. The search must still run once and succeed.
TEST_F(HttpDispatcher, NoTickerWithoutSessionStream) {
    engine->events = {ProgressEvent{"progress", "{}"}};
    const auto response =
        dispatch(tool_call(query_params("q")), std::nullopt, ToolCallOptions{.progress_interval = 1ms});
    ASSERT_TRUE(response.result);
    EXPECT_EQ(journal.snapshot(), (std::vector<std::string>{"search:q"}));
}

TEST_F(HttpDispatcher, SearchFinishesWhenTheSessionStreamIsGone) {
    engine->events = {ProgressEvent{"split_complete", "{}"}, ProgressEvent{"progress", "{}"}};
    Stream stream;
    // Closed before the call starts, so the sends find no receiver from the first event on.
    stream.channel.receiver.close();
    const auto start = std::chrono::steady_clock::now();
    // Keeps the search going for 10 ms so that the 1 ms ticker also gets to meet the closed
    // stream, not just the engine's events.
    engine->until = [start] { return std::chrono::steady_clock::now() - start >= 10ms; };
    const auto response =
        dispatch(tool_call(query_params("q")), stream.sender(), ToolCallOptions{.progress_interval = 1ms});
    ASSERT_TRUE(response.result);
    EXPECT_TRUE(stream.channel.sender.is_closed());
}

// The form names the JSON type around each value, at each level of nesting. A float keeps its
// fraction, so 1.0 differs from 1, and 18446744073709551615, the largest unsigned 64-bit value,
// must not turn negative or become a float. Object keys come out sorted, and the raw strings hold
// the backslashes literally.
TEST(IdDebugForm, ShowsTheValueTheWayTheLogLinesDo) {
    struct Case {
        std::optional<json> id;
        std::string debug;
    } cases[] = {
        {std::nullopt, "None"},
        {json(1), "Some(Number(1))"},
        {json(-7), "Some(Number(-7))"},
        {json(18446744073709551615ULL), "Some(Number(18446744073709551615))"},
        {json(1.5), "Some(Number(1.5))"},
        {json(1.0), "Some(Number(1.0))"},
        {json("a"), R"(Some(String("a")))"},
        {json("引\"号\n"), R"(Some(String("引\"号\n")))"},
        {json(true), "Some(Bool(true))"},
        {json::array({1, "x"}), R"(Some(Array [Number(1), String("x")]))"},
        {json::array(), "Some(Array [])"},
        {json{{"b", nullptr}, {"a", false}}, R"(Some(Object {"a": Bool(false), "b": Null}))"},
        {json::object(), "Some(Object {})"},
    };
    for (const auto& c : cases) EXPECT_EQ(id_debug(c.id), c.debug);
}

}  // namespace
}  // namespace veltrin
