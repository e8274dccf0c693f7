// The progress channel's contract with the transports, the event data, and the ordered join of tasks.

#include "engine/progress.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "engine/search_client.h"
#include "engine_test_util.h"

namespace veltrin {
namespace {

using testing::run_blocking;

// The number becomes the event's data, so a test can read the order of arrival from the payloads.
ProgressEvent ev(int i) { return ProgressEvent{"progress", std::to_string(i)}; }

TEST(ProgressEvents, DataIsCompactWithSortedKeys) {
    EXPECT_EQ(split_complete_event(2, 15, {"[SUB_QUERY] 甲", "[SUB_QUERY] \"乙\""}),
              (ProgressEvent{
                  "split_complete",
                  R"({"count":2,"duration_ms":15,"sub_queries":["[SUB_QUERY] 甲","[SUB_QUERY] \"乙\""]})"}));
    // 2 of 3 is 66.67 percent, shown as 66 in both the number and the status text. The failed
    // count is reported beside it and does not lower the percentage.
    EXPECT_EQ(
        progress_event(2, 1234, 1, 3),
        (ProgressEvent{
            "progress",
            R"js({"completed":2,"elapsed_ms":1234,"failed":1,"percentage":66,"status":"66% - 已完成 2/3 (失败 1)","total":3})js"}));
    // A total of zero must give 0 percent instead of a division by zero.
    EXPECT_EQ(
        progress_event(0, 0, 0, 0).data,
        R"js({"completed":0,"elapsed_ms":0,"failed":0,"percentage":0,"status":"0% - 已完成 0/0 (失败 0)","total":0})js");
}

// The last row exceeds 32 bits and must stop at the largest value, since converting an
// out-of-range double to an integer is undefined in C++.
TEST(ProgressEvents, PercentageIsTruncatedDoubleArithmetic) {
    struct Case {
        std::uint64_t completed, total;
        std::uint32_t expected;
    } cases[] = {
        {1, 3, 33},
        {2, 3, 66},
        {3, 3, 100},
        {1, 2, 50},
        {0, 5, 0},
        {5, 0, 0},
        // 29 / 100 * 100 is 28.999999999999996 in double precision.
        {29, 100, 28},
        {7, 7, 100},
        {UINT64_MAX, 1, 4294967295U},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(detail::progress_percentage(c.completed, c.total), c.expected)
            << c.completed << "/" << c.total;
    }
}

TEST(ProgressChannel, BufferedEventsOutliveTheSenders) {
    auto body = []() -> asio::awaitable<std::vector<std::string>> {
        // Room for 8 means that all three sends can finish before anything is received.
        auto channel = make_progress_channel(8);
        {
            // Moving the sender into this scope ties the channel's life to the two local handles.
            // One left alive outside would keep the receive loop below waiting for an end that
            // never comes.
            ProgressSender sender = std::move(channel.sender);
            // NOLINTNEXTLINE(performance-unnecessary-copy-initialization): a second copy of the same side
            ProgressSender copy = sender;
            const bool a = co_await sender.send(ev(1));
            const bool b = co_await copy.send(ev(2));
            const bool c = co_await sender.send(ev(3));
            EXPECT_TRUE(a && b && c);
        }  // every copy gone: the channel is finished
        std::vector<std::string> got;
        for (;;) {
            auto e = co_await channel.receiver.receive();
            if (!e) break;
            got.push_back(e->data);
        }
        // The end is sticky.
        auto again = co_await channel.receiver.receive();
        EXPECT_FALSE(again.has_value());
        co_return got;
    };
    EXPECT_EQ(run_blocking(body()), (std::vector<std::string>{"1", "2", "3"}));
}

TEST(ProgressChannel, FullChannelMakesTheSenderWaitAndLosesNothing) {
    auto body = []() -> asio::awaitable<std::vector<std::string>> {
        auto executor = co_await asio::this_coro::executor;
        // With room for 2 and 50 events to send, the producer has to wait for the receiver over
        // and over.
        auto channel = make_progress_channel(2);
        auto produce = [](ProgressSender sender) -> asio::awaitable<void> {
            for (int i = 0; i < 50; ++i) {
                const bool ok = co_await sender.send(ev(i));
                EXPECT_TRUE(ok);
            }
        };
        // The coroutine owns the only sender, so its finishing is what ends the receive loop.
        asio::co_spawn(executor, produce(std::move(channel.sender)), asio::detached);
        std::vector<std::string> got;
        for (;;) {
            auto e = co_await channel.receiver.receive();
            if (!e) break;
            got.push_back(e->data);
        }
        co_return got;
    };
    const auto got = run_blocking(body(), 3);
    // The size is asserted first so that the indexing below cannot run past the end.
    ASSERT_EQ(got.size(), 50U);
    for (int i = 0; i < 50; ++i) EXPECT_EQ(got[static_cast<std::size_t>(i)], std::to_string(i));
}

TEST(ProgressChannel, ReceiverGoneReleasesWaitingAndLaterSends) {
    auto body = []() -> asio::awaitable<std::vector<bool>> {
        auto executor = co_await asio::this_coro::executor;
        auto channel = make_progress_channel(1);
        ProgressSender sender = std::move(channel.sender);
        std::vector<bool> outcomes;
        // Takes the only slot. Its result stays true although nobody ever reads the event: true
        // means accepted, not received.
        const bool first = co_await sender.send(ev(1));  // buffered
        outcomes.push_back(first);
        // A second send waits on the full channel until the receiver is dropped.
        auto drop_later = [](ProgressReceiver receiver) -> asio::awaitable<void> {
            // The 20 ms delay gives the second send time to start waiting on the full channel
            // before the receiver closes.
            auto ex = co_await asio::this_coro::executor;
            asio::steady_timer t(ex, std::chrono::milliseconds(20));
            co_await t.async_wait(asio::use_awaitable);
            receiver.close();
        };
        asio::co_spawn(executor, drop_later(std::move(channel.receiver)), asio::detached);
        const bool second = co_await sender.send(ev(2));
        outcomes.push_back(second);
        // Sent after the close, so it must return false at once instead of waiting for room.
        const bool third = co_await sender.send(ev(3));
        outcomes.push_back(third);
        co_return outcomes;
    };
    EXPECT_EQ(run_blocking(body()), (std::vector<bool>{true, false, false}));
}

// Here close() is never called: destroying the receiver has to be enough. With a capacity of 0
// there is no buffer to accept the event, so the send cannot succeed by being stored.
TEST(ProgressChannel, DroppedReceiverObjectClosesTheChannel) {
    auto body = []() -> asio::awaitable<bool> {
        auto channel = make_progress_channel(0);
        ProgressSender sender = std::move(channel.sender);
        { ProgressReceiver gone = std::move(channel.receiver); }
        const bool sent = co_await sender.send(ev(1));
        co_return sent;
    };
    EXPECT_FALSE(run_blocking(body()));
}

// The value is taken by copy so that it lives in the coroutine's frame across the wait.
asio::awaitable<Result<std::string>> finishes_after(int ms, std::string value) {
    auto ex = co_await asio::this_coro::executor;
    asio::steady_timer t(ex, std::chrono::milliseconds(ms));
    co_await t.async_wait(asio::use_awaitable);
    co_return value;
}

// Throws only after a suspension, so the exception comes out of the resumed task and not out of
// the call that starts it.
asio::awaitable<Result<std::string>> throws_after(int ms) {
    auto ex = co_await asio::this_coro::executor;
    asio::steady_timer t(ex, std::chrono::milliseconds(ms));
    co_await t.async_wait(asio::use_awaitable);
    throw std::runtime_error("boom");
}

// The delays of 30, 5, 1 and 10 ms make the tasks finish roughly in the order 2, 1, 3, 0, yet each
// result must sit at the index given to spawn.
TEST(OrderedJoin, ResultsInStartOrderAndExceptionsAsNetworkErrors) {
    auto body = []() -> asio::awaitable<std::optional<std::vector<Result<std::string>>>> {
        auto executor = co_await asio::this_coro::executor;
        detail::SubQueryJoin join = detail::sub_query_join(executor, 4);
        join.spawn(executor, 0, finishes_after(30, "slow"));
        join.spawn(executor, 1, throws_after(5));
        join.spawn(executor, 2, finishes_after(1, "fast"));
        join.spawn(executor, 3, finishes_after(10, "mid"));
        auto results = co_await join.wait();
        co_return results;
    };
    const auto joined = run_blocking(body(), 3);
    // The join yields an optional, which has to be checked before it is dereferenced.
    ASSERT_TRUE(joined.has_value());
    const auto& results = *joined;
    ASSERT_EQ(results.size(), 4U);
    EXPECT_EQ(results[0].value(), "slow");
    // The exception fills only its own slot, with its text carried in a network error; the other
    // three tasks still deliver their values.
    ASSERT_FALSE(results[1]);
    EXPECT_EQ(results[1].error(), SearchError::network("任务执行失败: boom", "请重试"));
    EXPECT_EQ(results[1].error().display(), "网络错误: 任务执行失败: boom\n建议: 请重试");
    EXPECT_EQ(results[2].value(), "fast");
    EXPECT_EQ(results[3].value(), "mid");
}

TEST(OrderedJoin, NothingToWaitFor) {
    auto body = []() -> asio::awaitable<std::size_t> {
        auto executor = co_await asio::this_coro::executor;
        detail::SubQueryJoin join = detail::sub_query_join(executor, 0);
        // With no tasks, no completion will ever wake the waiter, so the wait has to finish by
        // itself. It must yield an empty list rather than an empty optional, on which value()
        // would throw.
        auto results = co_await join.wait();
        co_return results.value().size();
    };
    EXPECT_EQ(run_blocking(body()), 0U);
}

}  // namespace
}  // namespace veltrin
