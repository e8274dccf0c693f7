// The async primitives under the server and the engine: the event channel, the read-write lock, the watch
// channel and the shutdown signal. Run on several threads (and under TSan in CI).

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <vector>

#include "async/channel.h"
#include "async/watch.h"
#include "net/asio.h"
#include "support/run_blocking.h"
#include "support/wait_until.h"

namespace veltrin {
namespace {

using namespace asio::experimental::awaitable_operators;  // NOLINT(google-build-using-namespace): `||`
using std::chrono::milliseconds;
using testing::run_blocking;

// The timer runs on the caller's own executor. When the sleep loses a race, the `||` operator
// cancels the wait.
asio::awaitable<void> sleep_for(milliseconds d) {
    asio::steady_timer t(co_await asio::this_coro::executor, d);
    co_await t.async_wait(asio::use_awaitable);
}

TEST(EventChannel, ReceiveRacedWithATimerEndsWhenTheTimerFires) {
    auto body = []() -> asio::awaitable<std::size_t> {
        auto channel = async::make_event_channel<int>(4);
        // The result is a variant whose index names the winner: 0 for the receive, 1 for the
        // timer. The channel is empty, so only the timer can finish.
        auto raced = co_await (channel.receiver.receive() || sleep_for(milliseconds(10)));
        // Nothing was taken: an event sent afterwards is the next one received.
        const bool sent = co_await channel.sender.send(7);
        EXPECT_TRUE(sent);
        auto next = co_await channel.receiver.receive();
        EXPECT_EQ(next, std::optional<int>(7));
        co_return raced.index();
    };
    EXPECT_EQ(run_blocking(body()), 1U);
}

// Receives are given up again and again just as events arrive. An event taken by a receive that
// then lost its race would show up as a gap in the sequence.
TEST(EventChannel, RacingReceivesOnAStrandLoseNoEvent) {
    auto body = []() -> asio::awaitable<std::vector<int>> {
        auto channel = async::make_event_channel<int>(2);
        // The coroutine owns the sender through its by-value parameter. When it ends the sender
        // goes with it, and that end is what lets the consumer stop.
        auto produce = [](async::EventSender<int> tx) -> asio::awaitable<void> {
            for (int i = 0; i < 300; ++i) {
                // Pauses before 43 of the 300 events (0, 7, up to 294), about as long as the
                // consumer's timer, so that either side of the race can win. Between pauses the
                // channel of two fills up and sends have to wait.
                if (i % 7 == 0) co_await sleep_for(milliseconds(1));
                co_await tx.send(i);
            }
        };
        auto ex = co_await asio::this_coro::executor;
        // Each coroutine has its own strand: the two run in parallel with each other, but the two
        // sides of one `||` never run at the same moment.
        asio::co_spawn(asio::make_strand(ex), produce(std::move(channel.sender)), asio::detached);
        auto consume = [](async::EventReceiver<int> rx) -> asio::awaitable<std::vector<int>> {
            std::vector<int> got;
            for (;;) {
                auto r = co_await (rx.receive() || sleep_for(milliseconds(1)));
                // The timer won and nothing was received, so ask again.
                if (r.index() == 1) continue;
                auto v = std::get<0>(r);
                // An empty optional means that the sender is gone and the channel is drained.
                if (!v) break;
                got.push_back(*v);
            }
            co_return got;
        };
        auto got = co_await asio::co_spawn(asio::make_strand(ex), consume(std::move(channel.receiver)),
                                           asio::use_awaitable);
        co_return got;
    };
    const auto got = run_blocking(body(), 3);
    ASSERT_EQ(got.size(), 300U);
    // Comparing value with index catches reordered and repeated events as well as lost ones.
    for (int i = 0; i < 300; ++i) EXPECT_EQ(got[static_cast<std::size_t>(i)], i);
}

TEST(EventChannel, WaitingSendRacedWithATimerGivesUpAndTheChannelGoesOn) {
    auto body = []() -> asio::awaitable<std::vector<int>> {
        auto channel = async::make_event_channel<int>(1);
        const bool first = co_await channel.sender.send(1);
        EXPECT_TRUE(first);
        auto raced = co_await (channel.sender.send(2) || sleep_for(milliseconds(10)));
        EXPECT_EQ(raced.index(), 1U);  // full: the send gave up and its event was dropped
        // Event 1 still fills the only slot.
        EXPECT_FALSE(channel.sender.try_send(3));
        std::vector<int> got;
        auto a = co_await channel.receiver.receive();
        // -1 was never sent, so it would mark an unexpected end of the channel in the final
        // comparison.
        got.push_back(a.value_or(-1));
        EXPECT_TRUE(channel.sender.try_send(4));
        // Receiving 4 here, and not 2, shows that the abandoned send left nothing behind to be
        // delivered later.
        auto b = co_await channel.receiver.receive();
        got.push_back(b.value_or(-1));
        co_return got;
    };
    EXPECT_EQ(run_blocking(body()), (std::vector<int>{1, 4}));
}

TEST(EventChannel, IsClosedOnceTheReceiverIsGone) {
    auto channel = async::make_event_channel<int>(1);
    EXPECT_FALSE(channel.sender.is_closed());
    channel.receiver.close();
    EXPECT_TRUE(channel.sender.is_closed());
    EXPECT_FALSE(channel.sender.try_send(1));
    // A default-constructed sender belongs to no channel and reports itself closed.
    async::EventSender<int> empty;
    EXPECT_TRUE(empty.is_closed());
}

TEST(Watch, ChangesAreSeenAndTheEndOfTheSenderIsToo) {
    auto body = []() -> asio::awaitable<std::vector<int>> {
        auto channel = async::make_watch<int>(0);
        auto& tx = channel.sender;
        auto& rx = channel.receiver;
        EXPECT_EQ(tx.receiver_count(), 1U);
        std::vector<int> seen;
        // The watcher raises this after storing a value, so the test can wait on the counter
        // without touching the vector while the watcher may be writing to it.
        std::atomic<std::size_t> seen_count{0};
        auto ex = co_await asio::this_coro::executor;
        auto watch = [](async::WatchReceiver<int> rx, std::vector<int>* seen,
                        std::atomic<std::size_t>* count) -> asio::awaitable<void> {
            // changed() turns false once the sender is gone, which ends the watcher.
            while (co_await rx.changed()) {
                seen->push_back(rx.borrow());
                count->fetch_add(1);
            }
        };
        auto copy = rx;
        EXPECT_EQ(tx.receiver_count(), 2U);
        auto done = asio::co_spawn(ex, watch(std::move(copy), &seen, &seen_count), asio::use_future);
        // Each value is sent once the watcher has taken the one before, so it sees both.
        EXPECT_TRUE(tx.send(1));
        const bool first_seen = co_await testing::co_wait_until([&] { return seen_count.load() == 1; });
        EXPECT_TRUE(first_seen);
        EXPECT_TRUE(tx.send(2));
        const bool second_seen = co_await testing::co_wait_until([&] { return seen_count.load() == 2; });
        EXPECT_TRUE(second_seen);
        { auto gone = std::move(tx); }
        // The future is polled with a zero wait. A blocking get() would hold the thread that the
        // watcher may need to finish.
        const bool ended = co_await testing::co_wait_until(
            [&] { return done.wait_for(std::chrono::seconds(0)) == std::future_status::ready; });
        EXPECT_TRUE(ended);
        // The first receiver never waited: it sees the latest value once, then the end.
        const bool changed = co_await rx.changed();
        EXPECT_TRUE(changed);
        // Only the latest value is kept: this receiver slept through 1 and finds 2.
        EXPECT_EQ(rx.borrow(), 2);
        const bool again = co_await rx.changed();
        EXPECT_FALSE(again);
        co_return seen;
    };
    EXPECT_EQ(run_blocking(body()), (std::vector<int>{1, 2}));
}

// The operator `||` drops the result of a side that completes after the other won. A change that side took
// must still be there for the next wait: a shutdown lost this way left a periodic task running for ever.
TEST(Watch, AChangeThatCompletedTheLosingSideOfARaceIsStillThere) {
    auto body = []() -> asio::awaitable<void> {
        auto watch = async::make_watch<bool>(false);
        EXPECT_TRUE(watch.sender.send(true));
        auto at_once = []() -> asio::awaitable<void> { co_return; };
        // Both sides can finish at once: the first has nothing to wait for, and a change is
        // already pending for the second. The left side wins and the result of changed() is thrown
        // away.
        auto raced = co_await (at_once() || watch.receiver.changed());
        EXPECT_EQ(raced.index(), 0U);
        EXPECT_TRUE(watch.receiver.has_changed());
        // The order of these checks matters: borrow() marks the value as seen, so has_changed() is
        // true before it and false after it.
        EXPECT_TRUE(watch.receiver.borrow());
        EXPECT_FALSE(watch.receiver.has_changed());
    };
    run_blocking(body(), 1);
}

TEST(Watch, SleepUnlessStoppedEndsOnTrueOrWithTheSenderAndSleepsThroughFalse) {
    auto body = []() -> asio::awaitable<std::vector<bool>> {
        std::vector<bool> stops;
        auto watch = async::make_watch<bool>(false);
        stops.push_back(co_await async::sleep_unless_stopped(milliseconds(1), watch.receiver));
        // Sending false is a change too, yet it must not end the sleep early as a stop.
        watch.sender.send(false);
        stops.push_back(co_await async::sleep_unless_stopped(milliseconds(1), watch.receiver));
        watch.sender.send(true);
        // With a sleep of an hour, a result within the test's run can only come from the stop
        // value, not from the timer.
        stops.push_back(co_await async::sleep_unless_stopped(std::chrono::hours(1), watch.receiver));
        auto other = async::make_watch<bool>(false);
        { auto gone = std::move(other.sender); }
        stops.push_back(co_await async::sleep_unless_stopped(std::chrono::hours(1), other.receiver));
        co_return stops;
    };
    EXPECT_EQ(run_blocking(body(), 1), (std::vector<bool>{false, false, true, true}));
}

TEST(Watch, ChangedRacedWithATimerAndReceiverCount) {
    auto body = []() -> asio::awaitable<std::size_t> {
        auto watch = async::make_watch<bool>(false);
        auto& tx = watch.sender;
        auto& rx = watch.receiver;
        auto raced = co_await (rx.changed() || sleep_for(milliseconds(5)));
        EXPECT_EQ(raced.index(), 1U);
        EXPECT_TRUE(tx.send(true));
        const bool changed = co_await rx.changed();
        EXPECT_TRUE(changed);
        { auto gone = std::move(rx); }
        EXPECT_FALSE(tx.has_receivers());
        // With no receivers left, send reports false.
        EXPECT_FALSE(tx.send(false));
        auto late = tx.subscribe();
        // A new receiver starts with the current value already seen, so it waits for the next
        // change only.
        EXPECT_FALSE(late.has_changed());
        // The count is read while `late` is still alive, hence 1.
        co_return tx.receiver_count();
    };
    EXPECT_EQ(run_blocking(body()), 1U);
}

}  // namespace
}  // namespace veltrin
