// Direct and multi-dimensional searches against the fake provider: mode choice, the planner request,
// progress events, counters, result blocks and log lines.

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <nlohmann/json.hpp>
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

// State shared by the reader coroutine and search_collecting while a search runs. The reader
// writes events and channel_ended, the search side writes result, and the struct is moved out
// after the reader has signalled its end, so a test never looks at a half-filled run.
struct SearchRun {
    Result<std::string> result;
    std::vector<ProgressEvent> events;
    // Stays false when the hook dropped the receiver, so the tests check it where their hook is
    // absent or returns true throughout.
    bool channel_ended = false;  // the receiver saw the end of the channel
};

using EventHook = std::function<bool(const ProgressEvent&)>;  // false: drop the receiver now

// Takes its arguments by value because it is spawned detached: its own frame has to own the
// receiver, the hook and a share of run. An event is recorded before the hook sees it, so the
// event that makes the hook return false still counts in events.
asio::awaitable<void> collect(ProgressReceiver receiver, std::shared_ptr<SearchRun> run, EventHook hook) {
    for (;;) {
        std::optional<ProgressEvent> event = co_await receiver.receive();
        if (!event) {
            run->channel_ended = true;
            co_return;
        }
        run->events.push_back(*event);
        if (hook && !hook(*event)) {
            // The search may still have events to send at this point. Closing ends the receiving
            // side at once, and channel_ended is left untouched on this path.
            receiver.close();
            co_return;
        }
    }
}

// Runs search_with_progress with a fresh channel and a concurrent reader; returns once both are done.
asio::awaitable<SearchRun> search_collecting(const SearchClient& client, std::string query,
                                             EventHook hook = {}, std::size_t capacity = 4) {
    auto executor = co_await asio::this_coro::executor;
    // Held by shared_ptr because the spawned reader has a frame and lifetime of its own, and both
    // coroutines write to the struct.
    auto run = std::make_shared<SearchRun>();
    auto channel = make_progress_channel(capacity);
    // A one-slot channel used as a completion signal. The reader can end before the search
    // returns, and the slot keeps that signal until it is awaited below.
    auto reader_done =
        std::make_shared<asio::experimental::concurrent_channel<void(boost::system::error_code)>>(executor,
                                                                                                  1);
    // Runs however collect ends. The exception pointer is ignored, so a reader that threw still
    // releases the wait instead of hanging the test. The captured shared_ptr keeps the signal
    // channel alive for a late call.
    auto on_reader_end = [reader_done](const std::exception_ptr&) {
        reader_done->try_send(boost::system::error_code{});
    };
    // The reader is spawned before the search starts, since a send into a full or zero-capacity
    // channel waits for a receiver; reading after the search had returned could block it for good.
    asio::co_spawn(executor, collect(std::move(channel.receiver), run, std::move(hook)),
                   std::move(on_reader_end));
    // The sender is given away, not kept. This frame later waits for the reader, and the reader
    // without a hook stops when the channel ends, so that end has to come from the search letting
    // go of its sender.
    std::optional<ProgressSender> sender(std::move(channel.sender));
    Result<std::string> result = co_await client.search_with_progress(std::move(query), std::move(sender));
    run->result = std::move(result);
    // Waits for the reader before run is moved out, because it may still be appending buffered
    // events after the search has returned. as_tuple hands the error code back as a value instead
    // of throwing it.
    auto [ec] = co_await reader_done->async_receive(asio::as_tuple(asio::use_awaitable));
    (void)ec;
    co_return std::move(*run);
}

// parse throws on text that is not JSON, so a malformed data line fails the calling test.
nlohmann::json data_of(const ProgressEvent& e) { return nlohmann::json::parse(e.data); }

// The data line with the (timing-dependent) millisecond fields blanked.
std::string shape_of(const ProgressEvent& e) {
    // The custom raw-string delimiter is needed because the pattern itself contains a parenthesis
    // followed by a quote, which would end a plain raw string. For example, "elapsed_ms":12
    // becomes "elapsed_ms":N, so the shaped line is for comparison and is no longer valid JSON.
    static const std::regex ms(R"re("(duration_ms|elapsed_ms)":\d+)re");
    return e.event + " " + std::regex_replace(e.data, ms, "\"$1\":N");
}

// Asks for three sub-queries and gets two, which adds the shortfall warning to the run. One
// sub-query succeeds and one fails, in an order fixed by the gate, so that event contents can be
// compared exactly even though the tasks run concurrently.
TEST(Search, MultiDimensionalWithOneSuccessAndOneFailure) {
    auto release_failure = std::make_shared<testing::Gate>();
    FakeProvider provider([&](const RecordedRequest& r) {
        if (r.is_split_request()) return Reply::planner(r, {"北京天气", "上海天气"});
        // The text matched here has no mark, although the split_complete event lists the
        // sub-queries with "[SUB_QUERY] " in front: the mark is gone by the time the request is
        // sent.
        if (r.user_message() == "北京天气") return Reply::answer(r, "晴");
        // Held until the success has been reported, so the failure is the last to finish.
        return Reply::status_body(401, R"({"error":"invalid key"})").with_gate(release_failure);
    });
    Config config = test_config(provider.url());
    config.max_query_plan = 3;
    config.stream = true;
    const auto client = SearchClient::create(config).value();

    LogCapture capture;
    const auto run = run_blocking(search_collecting(client, "天气", [&](const ProgressEvent& e) {
        // split_complete does not open the gate; the first progress event does. That event can
        // only belong to the success, so it must say completed 1, failed 0, and the failure can
        // then only be counted second.
        if (e.event == "progress") release_failure->open();
        return true;
    }));

    ASSERT_TRUE(run.result) << run.result.error().display();
    EXPECT_EQ(
        *run.result,
        "## 子查询 1 结果\n\n**子问题**: 北京天气\n\n晴\n\n"
        "## 子查询 2 失败\n\n**子问题**: 上海天气\n\n**错误**: API 错误 (HTTP 401): 认证失败，请检查 API_KEY "
        "是否正确\n\n");

    // One split_complete plus one progress event for each of the two sub-queries. The indexing
    // below relies on this count, hence ASSERT.
    ASSERT_EQ(run.events.size(), 3U);
    // The data is compared as text, so the order of the keys is part of the expectation.
    EXPECT_EQ(
        shape_of(run.events[0]),
        R"(split_complete {"count":2,"duration_ms":N,"sub_queries":["[SUB_QUERY] 北京天气","[SUB_QUERY] 上海天气"]})");
    EXPECT_EQ(
        shape_of(run.events[1]),
        R"js(progress {"completed":1,"elapsed_ms":N,"failed":0,"percentage":50,"status":"50% - 已完成 1/2 (失败 0)","total":2})js");
    EXPECT_EQ(
        shape_of(run.events[2]),
        R"js(progress {"completed":2,"elapsed_ms":N,"failed":1,"percentage":100,"status":"100% - 已完成 2/2 (失败 1)","total":2})js");
    EXPECT_TRUE(run.channel_ended);

    // The split request: planner template, split prompt verbatim, the search model (no analysis model).
    const auto requests = provider.requests();
    // One split request and two sub-query requests. The planner's answer is needed before the
    // others can be sent, so the split request is requests[0].
    ASSERT_EQ(requests.size(), 3U);
    // The number in the prompt is max_query_plan (3), not the two entries the planner goes on to
    // return.
    EXPECT_EQ(
        requests[0].user_message(),
        "将查询拆分成 3 个子问题，返回 JSON 数组。\n\n查询: 天气\n\n只返回 JSON 数组，格式: [\"子问题1\", "
        "\"子问题2\", \"子问题3\"]");
    EXPECT_EQ(requests[0].system_message(), "拆分助手");
    EXPECT_EQ(requests[0].model(), "search-model");
    // The two sub-queries run concurrently, so requests[1] may be either of them; the check uses
    // the system prompt, which does not depend on which one came first.
    EXPECT_EQ(requests[1].system_message(), "你是搜索助手");

    const auto info = capture.at("INFO");
    const std::vector<std::string> expected_info_prefix = {
        "多维度搜索: 并发执行 3 个子查询",
        R"(拆分完成: ["[SUB_QUERY] 北京天气", "[SUB_QUERY] 上海天气"])",
    };
    // Two prefix lines, two start lines, two completion lines and the closing summary make 7. The
    // check also guards the begin() + 2 and back() uses below.
    ASSERT_GE(info.size(), 7U);
    EXPECT_EQ(std::vector<std::string>(info.begin(), info.begin() + 2), expected_info_prefix);
    // Lines written by the tasks may interleave, so they are looked for by content. Position is
    // checked just for the first two lines and the last.
    EXPECT_NE(std::find(info.begin(), info.end(), "子查询 1: 北京天气"), info.end());
    EXPECT_NE(std::find(info.begin(), info.end(), "子查询 2: 上海天气"), info.end());
    static const std::regex done1(R"(子查询 1 完成，耗时 \d+\.\d\ds)");
    static const std::regex done2(R"(子查询 2 完成，耗时 \d+\.\d\ds)");
    static const std::regex all(R"(并发执行完成: 成功 1, 失败 1, 总耗时 \d+\.\d\ds)");
    EXPECT_EQ(
        std::count_if(info.begin(), info.end(), [](const auto& l) { return std::regex_match(l, done1); }), 1);
    // Sub-query 2 failed, yet it logs a completion line as well: the line means the task has
    // ended, not that it succeeded. The outcome shows in the summary's counts and in the ERROR
    // lines.
    EXPECT_EQ(
        std::count_if(info.begin(), info.end(), [](const auto& l) { return std::regex_match(l, done2); }), 1);
    EXPECT_TRUE(std::regex_match(info.back(), all)) << info.back();

    const auto warn = capture.at("WARN");
    EXPECT_EQ(warn, std::vector<std::string>{"期望 3 个子查询，实际得到 2，继续执行"});
    const auto errors = capture.at("ERROR");
    // A failure is logged twice, in this order: first with the raw response body, then with the
    // sub-query number and the user-facing text. The result block above carries the second
    // wording, without the body.
    EXPECT_EQ(errors,
              (std::vector<std::string>{
                  R"(API 错误 (HTTP 401): {"error":"invalid key"})",
                  "子查询 2 失败 (查询: 上海天气): API 错误 (HTTP 401): 认证失败，请检查 API_KEY 是否正确"}));

    const auto debug = capture.at("DEBUG");
    EXPECT_NE(std::find(debug.begin(), debug.end(), "使用默认模型拆分查询: search-model"), debug.end());
    EXPECT_NE(std::find(debug.begin(), debug.end(), "开始并发执行 2 个子查询"), debug.end());
    EXPECT_NE(std::find(debug.begin(), debug.end(), "所有子查询任务已创建，开始等待结果..."), debug.end());
    static const std::regex spawned(R"(已启动子查询 [12]，spawn 耗时 \d+\.\d\d\ds)");
    EXPECT_EQ(
        std::count_if(debug.begin(), debug.end(), [](const auto& l) { return std::regex_match(l, spawned); }),
        2);
}

// Percentages are whole numbers rounded down: 1 of 3 gives 33, 2 of 3 gives 66 (not 67), and 3 of
// 3 gives 100.
TEST(Search, PercentagesOfThreeSubQueries) {
    FakeProvider provider([](const RecordedRequest& r) {
        if (r.is_split_request()) return Reply::planner(r, {"a", "b", "c"});
        return Reply::answer(r, "答" + r.user_message());
    });
    Config config = test_config(provider.url());
    config.max_query_plan = 3;
    const auto client = SearchClient::create(config).value();
    const auto run = run_blocking(search_collecting(client, "q"));
    ASSERT_TRUE(run.result);
    ASSERT_EQ(run.events.size(), 4U);
    std::vector<std::uint64_t> percentages;
    std::vector<std::uint64_t> completed;
    // Starts at 1 because the first event is split_complete, which has no percentage or completed
    // field.
    for (std::size_t i = 1; i < run.events.size(); ++i) {
        const auto d = data_of(run.events[i]);
        percentages.push_back(d["percentage"].get<std::uint64_t>());
        completed.push_back(d["completed"].get<std::uint64_t>());
        EXPECT_EQ(d["total"], 3);
        EXPECT_EQ(d["failed"], 0);
    }
    // Events from concurrent tasks may arrive in a different order than they were counted, so the
    // values are compared as sorted sets. The result text needs no such step, as its blocks follow
    // the planner's list.
    std::sort(percentages.begin(), percentages.end());
    std::sort(completed.begin(), completed.end());
    EXPECT_EQ(percentages, (std::vector<std::uint64_t>{33, 66, 100}));
    EXPECT_EQ(completed, (std::vector<std::uint64_t>{1, 2, 3}));
    EXPECT_EQ(*run.result,
              "## 子查询 1 结果\n\n**子问题**: a\n\n答a\n\n## 子查询 2 结果\n\n**子问题**: b\n\n答b\n\n"
              "## 子查询 3 结果\n\n**子问题**: c\n\n答c\n\n");
}

// max_query_plan is what the planner is asked for, not a cap on what is run. Asked for 5 and given
// 7, the search warns and runs all 7, which makes 8 requests with the split.
TEST(Search, MoreEntriesThanAskedAreAllSearched) {
    FakeProvider provider([](const RecordedRequest& r) {
        if (r.is_split_request()) return Reply::planner(r, {"1", "2", "3", "4", "5", "6", "7"});
        return Reply::answer(r, "a" + r.user_message());
    });
    Config config = test_config(provider.url());
    config.max_query_plan = 5;
    const auto client = SearchClient::create(config).value();
    LogCapture capture;
    const auto result = run_blocking(client.search("q"));
    ASSERT_TRUE(result);
    std::string expected;
    // The planner's entries are the numbers themselves, so one argument serves as block number,
    // query text and the tail of the answer. An answer in the wrong block would show as a
    // mismatch, e.g. a3 under 2.
    for (int i = 1; i <= 7; ++i)
        expected += fmt::format("## 子查询 {0} 结果\n\n**子问题**: {0}\n\na{0}\n\n", i);
    EXPECT_EQ(*result, expected);
    EXPECT_EQ(provider.request_count(), 8U);
    EXPECT_EQ(capture.at("WARN"), std::vector<std::string>{"期望 5 个子查询，实际得到 7，继续执行"});
}

// More sub-queries than are handed to a thread at once (and not a multiple of that): every one is started,
// in list order as the log shows, and its answer lands in its own place.
TEST(Search, HundredsOfSubQueriesAllStartInOrderAndAnswerInTheirPlace) {
    // constexpr lets the handler lambda below read N without capturing it.
    constexpr int N = 150;
    FakeProvider provider([](const RecordedRequest& r) {
        if (r.is_split_request()) {
            std::vector<std::string> subs;
            for (int i = 1; i <= N; ++i) subs.push_back(std::to_string(i));
            return Reply::planner(r, subs);
        }
        return Reply::answer(r, "a" + r.user_message());
    });
    Config config = test_config(provider.url());
    config.max_query_plan = N;
    const auto client = SearchClient::create(config).value();
    LogCapture capture;
    const auto run = run_blocking(search_collecting(client, "q", {}, 16));
    ASSERT_TRUE(run.result) << run.result.error().display();
    std::string expected;
    for (int i = 1; i <= N; ++i)
        expected += fmt::format("## 子查询 {0} 结果\n\n**子问题**: {0}\n\na{0}\n\n", i);
    EXPECT_EQ(*run.result, expected);
    // 150 progress events plus the split_complete.
    EXPECT_EQ(run.events.size(), static_cast<std::size_t>(N + 1));

    std::vector<std::string> starts;
    for (const auto& line : capture.at("DEBUG")) {
        // The line is cut at the full-width comma, which drops the timing that follows: "已启动子查询
        // 12，spawn 耗时 ..." becomes "已启动子查询 12".
        if (line.starts_with("已启动子查询 ")) starts.push_back(line.substr(0, line.find("，")));
        if (line.starts_with("所有子查询任务已创建")) starts.push_back(line);
    }
    std::vector<std::string> expected_starts;
    for (int i = 1; i <= N; ++i) expected_starts.push_back("已启动子查询 " + std::to_string(i));
    expected_starts.emplace_back("所有子查询任务已创建，开始等待结果...");
    // Comparing whole vectors checks three things at once: no start is missing or repeated, the
    // starts are in list order, and the "all created" line comes after the last of them.
    EXPECT_EQ(starts, expected_starts);
}

// Failures of sub-queries are reported inside the text, and the search as a whole still returns a
// value, even with no success at all. A failed split is different: it makes the whole search
// return an error.
TEST(Search, EverySubQueryFailingStillSucceedsWithFailureBlocks) {
    FakeProvider provider([](const RecordedRequest& r) {
        if (r.is_split_request()) return Reply::planner(r, {"x", "y"});
        return Reply::status_body(500, "oops");
    });
    Config config = test_config(provider.url());
    config.max_query_plan = 2;
    const auto client = SearchClient::create(config).value();
    LogCapture capture;
    const auto run = run_blocking(search_collecting(client, "q"));
    ASSERT_TRUE(run.result);
    EXPECT_EQ(
        *run.result,
        "## 子查询 1 失败\n\n**子问题**: x\n\n**错误**: API 错误 (HTTP 500): 服务暂时不可用，请稍后重试\n\n"
        "## 子查询 2 失败\n\n**子问题**: y\n\n**错误**: API 错误 (HTTP 500): 服务暂时不可用，请稍后重试\n\n");
    // Events go out in the order the tasks reach them, so the one with completed = 2 need not be the last.
    ASSERT_EQ(run.events.size(), 3U);
    std::uint64_t most_failed = 0;
    for (std::size_t i = 1; i < run.events.size(); ++i) {
        const auto d = data_of(run.events[i]);
        most_failed = std::max(most_failed, d["failed"].get<std::uint64_t>());
        // The event that counted the second completion must say 100, at whichever index it
        // arrives.
        if (d["completed"] == 2) EXPECT_EQ(d["percentage"], 100);
    }
    // Each task reads "failed" after its own increment, so whichever counted the second failure reports 2.
    EXPECT_EQ(most_failed, 2U);
}

// The mark overrides the plan: with max_query_plan 5 this query would otherwise be split. Repeated
// marks are all removed and the surrounding space is trimmed, including the ideographic space
// U+3000, so the provider receives just "天气".
TEST(Search, MarkedQueryIsSearchedDirectly) {
    FakeProvider provider([](const RecordedRequest& r) { return Reply::answer(r, "直接"); });
    Config config = test_config(provider.url());
    config.max_query_plan = 5;
    const auto client = SearchClient::create(config).value();
    LogCapture capture;
    const auto run = run_blocking(search_collecting(client, "[SUB_QUERY][SUB_QUERY] 天气 \u3000"));
    ASSERT_TRUE(run.result);
    EXPECT_EQ(*run.result, "直接");
    // A direct search sends no events but must still let go of the sender, or the reader would
    // wait without end.
    EXPECT_TRUE(run.events.empty());
    EXPECT_TRUE(run.channel_ended);
    ASSERT_EQ(provider.request_count(), 1U);
    EXPECT_EQ(provider.requests()[0].user_message(), "天气");
    EXPECT_EQ(capture.at("INFO"), std::vector<std::string>{"子查询直接搜索: 天气"});
}

// Below two sub-queries there is nothing to split, so 0 and 1 both give a direct search. Unlike a
// marked query, the text is passed on untouched, with its outer spaces.
TEST(Search, PlanOfOneOrZeroIsDirect) {
    for (std::uint32_t plan : {0U, 1U}) {
        FakeProvider provider([](const RecordedRequest& r) { return Reply::answer(r, "答"); });
        Config config = test_config(provider.url());
        config.max_query_plan = plan;
        const auto client = SearchClient::create(config).value();
        LogCapture capture;
        const auto run = run_blocking(search_collecting(client, " 原样 查询 "));
        ASSERT_TRUE(run.result);
        EXPECT_EQ(*run.result, "答");
        EXPECT_TRUE(run.events.empty());
        EXPECT_TRUE(run.channel_ended);
        EXPECT_EQ(provider.requests().at(0).user_message(), " 原样 查询 ");
        // Two spaces follow the colon: one belongs to the log format, the other is the query's own
        // leading space.
        EXPECT_EQ(capture.at("INFO"), std::vector<std::string>{"直接搜索:  原样 查询 "});
    }
}

TEST(Search, DirectSearchErrorIsReturnedUnchanged) {
    FakeProvider provider([](const RecordedRequest&) { return Reply::status_body(404, "nope"); });
    const auto client = SearchClient::create(test_config(provider.url())).value();
    LogCapture capture;
    const auto result = run_blocking(client.search("q"));
    ASSERT_FALSE(result);
    // The expected error has the status and a fixed explanation for it; the body "nope" does not
    // appear in it, and no failure block is built around it.
    EXPECT_EQ(result.error(), SearchError::api(404, "API 端点不存在，请检查 API_URL 配置"));
}

// Three ways for a split to fail: a reply that holds no list, a list with no entries, and an HTTP
// error. The second reply is fenced as a code block and still read as an empty list, which is why
// its error differs from the first. In each case the error itself is returned.
TEST(Search, SplitFailureSendsNoEventAndStartsNoTask) {
    struct Case {
        const char* name;
        std::function<Reply(const RecordedRequest&)> reply;
        SearchError expected;
    } cases[] = {
        {"unparseable", [](const RecordedRequest& r) { return Reply::answer(r, "抱歉，我无法拆分"); },
         SearchError::protocol("解析子查询失败，响应内容: 抱歉，我无法拆分")},
        {"empty", [](const RecordedRequest& r) { return Reply::answer(r, "```json\n[]\n```"); },
         SearchError::protocol("未能拆分出任何子查询")},
        {"status", [](const RecordedRequest&) { return Reply::status_body(429, "slow down"); },
         SearchError::api(429, "请求过于频繁，建议稍后重试或切换 API 渠道")},
    };
    for (const auto& c : cases) {
        FakeProvider provider([&](const RecordedRequest& r) { return c.reply(r); });
        Config config = test_config(provider.url());
        config.max_query_plan = 4;
        // With an analysis model set, the split request goes to it instead of the search model;
        // the model check and the DEBUG line below both depend on this.
        config.analysis_model_id = "analysis-m";
        const auto client = SearchClient::create(config).value();
        LogCapture capture;
        const auto run = run_blocking(search_collecting(client, "q"));
        ASSERT_FALSE(run.result) << c.name;
        EXPECT_EQ(run.result.error(), c.expected) << c.name;
        EXPECT_TRUE(run.events.empty()) << c.name;
        EXPECT_TRUE(run.channel_ended) << c.name;
        // One request means that no sub-query was started and the split was not tried again.
        EXPECT_EQ(provider.request_count(), 1U) << c.name;
        EXPECT_EQ(provider.requests()[0].model(), "analysis-m");
        const auto debug = capture.at("DEBUG");
        EXPECT_NE(std::find(debug.begin(), debug.end(), "使用分析模型拆分查询: analysis-m"), debug.end());
    }
}

// An analysis_retry_count of 1 means one further attempt after the first. The first split request
// gets 503, the second gets a plan, and the search carries on as if nothing had happened apart
// from the warning.
TEST(Search, SplitIsRetriedWithTheAnalysisRetryCount) {
    std::atomic<int> calls{0};
    FakeProvider provider([&](const RecordedRequest& r) {
        if (r.is_split_request()) {
            return ++calls == 1 ? Reply::status_body(503, "busy") : Reply::planner(r, {"only"});
        }
        return Reply::answer(r, "ok");
    });
    Config config = test_config(provider.url());
    config.max_query_plan = 2;
    config.analysis_retry_count = 1;
    // The short pause between attempts keeps the test quick.
    const auto client =
        SearchClient::create(config, ClientOptions{.retry_pause = std::chrono::milliseconds(10)}).value();
    LogCapture capture;
    const auto result = run_blocking(client.search("q"));
    ASSERT_TRUE(result);
    EXPECT_EQ(*result, "## 子查询 1 结果\n\n**子问题**: only\n\nok\n\n");
    const auto warn = capture.at("WARN");
    // The retry warning comes before the shortfall warning, since the number of entries is known
    // only after a split has succeeded.
    EXPECT_EQ(warn, (std::vector<std::string>{"请求失败 (HTTP 503), 重试 1/1",
                                              "期望 2 个子查询，实际得到 1，继续执行"}));
}

TEST(Search, CallerThatDropsItsReceiverStillGetsTheWholeText) {
    FakeProvider provider([](const RecordedRequest& r) {
        if (r.is_split_request()) return Reply::planner(r, {"a", "b", "c", "d"});
        return Reply::answer(r, "r" + r.user_message());
    });
    Config config = test_config(provider.url());
    config.max_query_plan = 4;
    const auto client = SearchClient::create(config).value();
    // Capacity 0: every send waits for the reader, so a vanished reader would block the tasks forever.
    const auto run = run_blocking(search_collecting(
        client, "q", [](const ProgressEvent& e) { return e.event != "split_complete"; }, 0));
    ASSERT_TRUE(run.result);
    // The reader left at split_complete, which was recorded before the hook refused it. No
    // progress event was received, yet all four answers are in the text.
    EXPECT_EQ(run.events.size(), 1U);
    EXPECT_EQ(*run.result,
              "## 子查询 1 结果\n\n**子问题**: a\n\nra\n\n## 子查询 2 结果\n\n**子问题**: b\n\nrb\n\n"
              "## 子查询 3 结果\n\n**子问题**: c\n\nrc\n\n## 子查询 4 结果\n\n**子问题**: d\n\nrd\n\n");
}

// Stops awaiting a search while its tasks are in flight and checks that they still finish, log and
// report. The gate holds the replies back until the search has been abandoned, so neither task can
// finish too early.
TEST(Search, TasksRunToTheirEndWhenTheCallerStopsWaiting) {
    asio::io_context context;
    // Signalled by the provider once both sub-query requests have arrived.
    asio::experimental::concurrent_channel<void(boost::system::error_code)> both_started(context, 1);
    auto release = std::make_shared<testing::Gate>();
    int sub_requests = 0;  // the handler runs one call at a time
    FakeProvider provider([&](const RecordedRequest& r) {
        if (r.is_split_request()) return Reply::planner(r, {"a", "b"});
        // Signals from the provider's handler; a concurrent_channel allows this from a thread
        // other than the one running the context. The buffered slot keeps the signal if nobody is
        // waiting yet.
        if (++sub_requests == 2) both_started.try_send(boost::system::error_code{});
        return Reply::answer(r, "late").with_gate(release);
    });
    Config config = test_config(provider.url());
    config.max_query_plan = 2;
    const auto client = SearchClient::create(config).value();
    // No reader runs during this search, so the channel must hold all three events until drain
    // reads them. With a smaller capacity than that, a send could wait for a receiver that is not
    // there yet.
    auto progress = make_progress_channel(8);

    LogCapture capture;
    // The coroutine uses the lambda's reference captures after it suspends, so the closure is a
    // named local that outlives context.run(), not a temporary.
    auto body = [&]() -> asio::awaitable<std::size_t> {
        using namespace asio::experimental::awaitable_operators;
        std::optional<ProgressSender> sender(std::move(progress.sender));
        // An awaitable does nothing until it is awaited, so both operations begin together at the
        // || below, which cancels the loser when one of them finishes.
        auto search = client.search_with_progress("q", std::move(sender));
        auto started = both_started.async_receive(asio::use_awaitable);
        // The caller stops waiting for the search as soon as both tasks are in flight.
        auto first = co_await (std::move(search) || std::move(started));
        // Opened after the search has been cancelled, so the replies reach tasks whose caller has
        // gone. Without it the tasks could not end and context.run() would not return.
        release->open();
        co_return first.index();
    };
    auto outcome = asio::co_spawn(context, body(), asio::use_future);
    context.run();  // returns once the abandoned tasks have ended too
    // Index 1 is the second operand, the started signal; index 0 would mean that the search had
    // finished first.
    EXPECT_EQ(outcome.get(), 1U);
    EXPECT_EQ(provider.request_count(), 3U);
    const auto info = capture.at("INFO");
    static const std::regex done(R"(子查询 [12] 完成，耗时 \d+\.\d\ds)");
    EXPECT_EQ(
        std::count_if(info.begin(), info.end(), [](const auto& l) { return std::regex_match(l, done); }), 2);
    // Both progress events still went out; then the channel ended.
    auto drain = [&]() -> asio::awaitable<std::vector<std::string>> {
        std::vector<std::string> names;
        for (;;) {
            std::optional<ProgressEvent> e = co_await progress.receiver.receive();
            if (!e) co_return names;
            names.push_back(e->event);
        }
    };
    // drain returns when the channel ends, so this also shows that the abandoned tasks have let go
    // of their senders.
    EXPECT_EQ(run_blocking(drain()), (std::vector<std::string>{"split_complete", "progress", "progress"}));
}

// Ten searches at once from one client, joined with the same helper type the sub-queries use. The
// planner's answer ignores the query, so all ten must give identical text, and a mix-up between
// searches would show as a difference.
TEST(Search, ConcurrentSearchesOnCopies) {
    FakeProvider provider([](const RecordedRequest& r) {
        if (r.is_split_request()) return Reply::planner(r, {"x", "y", "z"});
        return Reply::answer(r, r.user_message());
    });
    Config config = test_config(provider.url());
    config.max_query_plan = 3;
    config.stream = true;
    const auto client = SearchClient::create(config).value();
    // Takes the client by value, so the copy lives in the coroutine frame until every search has
    // been joined. The lambda captures nothing, so the frame does not depend on the closure.
    auto many = [](SearchClient c) -> asio::awaitable<std::optional<std::vector<Result<std::string>>>> {
        auto executor = co_await asio::this_coro::executor;
        detail::SubQueryJoin join = detail::sub_query_join(executor, 10);
        for (std::size_t i = 0; i < 10; ++i) join.spawn(executor, i, c.search("q" + std::to_string(i)));
        auto results = co_await join.wait();
        co_return results;
    };
    const auto joined = run_blocking(many(client), 4);
    // wait() gives an optional, so its presence has to be checked before the loop dereferences it.
    ASSERT_TRUE(joined.has_value());
    for (const auto& r : *joined) {
        ASSERT_TRUE(r);
        EXPECT_EQ(*r,
                  "## 子查询 1 结果\n\n**子问题**: x\n\nx\n\n## 子查询 2 结果\n\n**子问题**: y\n\ny\n\n"
                  "## 子查询 3 结果\n\n**子问题**: z\n\nz\n\n");
    }
    // Each of the 10 searches makes 1 split request and 3 sub-query requests: 10 * 4 = 40.
    EXPECT_EQ(provider.request_count(), 40U);
}

}  // namespace
}  // namespace veltrin
