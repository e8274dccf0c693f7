/*
 * Exercises the life of an SSE session without opening a connection: the store gets the sender of
 * an event channel, and the test holds the receiver and plays the client. Opening, admission, key
 * change, sweep and heartbeat all meet in the same SessionStore, so most outcomes are read from
 * its size or from an admission. Store tests pass the time in as an argument, while the heartbeat
 * and clean-up tests run real timers with periods of a few milliseconds. Tests that read log lines
 * set the Info level first and then capture stderr around the calls that log.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "http/mcp_sse.h"
#include "http/session_store.h"
#include "mcp/tool.h"
#include "support/log_lines.h"
#include "support/run_blocking.h"
#include "util/json_text.h"
#include "util/log.h"

namespace veltrin::http {
namespace {

using namespace std::chrono_literals;
using veltrin::testing::run_blocking;
namespace testing = veltrin::testing;

// The clean-up task and the heartbeat run on a strand of their own in the server.
template <typename T>
asio::awaitable<T> on_strand(asio::awaitable<T> task) {
    // The new strand sits on the caller's own executor, and awaiting the spawned task hands its
    // result or exception back to the caller.
    auto strand = asio::make_strand(co_await asio::this_coro::executor);
    co_return co_await asio::co_spawn(strand, std::move(task), asio::use_awaitable);
}

// Suspends only the calling coroutine, so heartbeats and clean-up tasks on the same executor go on
// running while a test polls. A blocking sleep could starve them.
asio::awaitable<void> pause(std::chrono::milliseconds d) {
    asio::steady_timer timer(co_await asio::this_coro::executor, d);
    co_await timer.async_wait(asio::use_awaitable);
}

// Looks a session up by admitting a post and dropping the admission, so a place it took is given
// back at once. It is not a pure query: acceptance refreshes the activity, and a session with a
// closed stream is removed.
bool accepted(SessionStore& store, const std::string& id, std::chrono::steady_clock::time_point now) {
    return store.admit(id, now).outcome == SessionAdmission::Outcome::accepted;
}

// Each test gets an empty store and a fixed t0. Ages are built by adding to t0, so no store test
// has to wait for time to pass.
class SessionStoreTest : public ::testing::Test {
protected:
    void SetUp() override { log::configure(log::Level::Info, false); }

    // Inserts a session with an empty key and no backlog, which admission still accepts. The
    // returned channel holds the receiver, the end a test closes to play a client that has gone.
    async::EventChannel<net::SseEvent> add(const std::string& id,
                                           std::chrono::steady_clock::time_point last) {
        auto channel = async::make_event_channel<net::SseEvent>(4);
        store.insert(id, SessionEntry{channel.sender, std::make_shared<LastActivity>(last), {}, {}});
        return channel;
    }

    SessionStore store;
    const std::chrono::steady_clock::time_point t0 = std::chrono::steady_clock::now();
};

TEST_F(SessionStoreTest, LookupIsExactAndRefreshesTheActivity) {
    const std::string id = "0b5f7c1e-5d0e-4e49-9f7a-3b1c2d4e5f60";
    auto channel = add(id, t0);
    // Upper case, a missing first character and a trailing space must each miss; only the exact
    // text of the id finds the session.
    EXPECT_FALSE(accepted(store, "0B5F7C1E-5D0E-4E49-9F7A-3B1C2D4E5F60", t0 + 1h));
    EXPECT_FALSE(accepted(store, id.substr(1), t0 + 1h));
    EXPECT_FALSE(accepted(store, id + " ", t0 + 1h));
    ASSERT_TRUE(accepted(store, id, t0 + 1h));
    // Refreshed: one hour later it is idle for 0 seconds, not 3600.
    EXPECT_EQ(store.sweep(t0 + 1h + 10s, 5), 1U);  // 10 s idle > 5
    EXPECT_EQ(store.size(), 0U);
}

// A client that closed its stream can read no answer: its posts are refused at once, not searched.
TEST_F(SessionStoreTest, ASessionWhoseStreamClosedIsUnknownAndDropped) {
    auto channel = add("s", t0);
    // Only the receiver is closed and no sweep runs: admit itself notices the dead stream through
    // the stored sender and removes the entry.
    channel.receiver.close();
    EXPECT_EQ(store.admit("s", t0).outcome, SessionAdmission::Outcome::unknown);
    EXPECT_EQ(store.size(), 0U);
}

// Every accepted post holds a place until its answer is pushed; a full backlog refuses further posts
// instead of parking more work, and a freed place admits again.
TEST_F(SessionStoreTest, TheBacklogBoundsAcceptedPostsUntilTheirPlacesAreGivenBack) {
    auto channel = async::make_event_channel<net::SseEvent>(4);
    store.insert("s", SessionEntry{channel.sender, std::make_shared<LastActivity>(t0), "k",
                                   std::make_shared<SessionBacklog>(2)});
    // The admissions are kept in variables because each owns its place. As temporaries they would
    // give the places back at the end of the statement and the third post would not be refused.
    SessionAdmission first = store.admit("s", t0);
    SessionAdmission second = store.admit("s", t0);
    ASSERT_EQ(first.outcome, SessionAdmission::Outcome::accepted);
    ASSERT_EQ(second.outcome, SessionAdmission::Outcome::accepted);
    EXPECT_EQ(store.admit("s", t0).outcome, SessionAdmission::Outcome::busy);
    // Assigning an empty place lets go of the old one: places held fall from 2 to 1, so the next
    // post fits.
    first.place = BacklogPlace();
    EXPECT_EQ(store.admit("s", t0).outcome, SessionAdmission::Outcome::accepted);
}

// Posts are weighed in bytes too, per session and for all sessions together: a refused post takes
// nothing, and a charge goes on (with the answer it travels with) until it is let go.
TEST_F(SessionStoreTest, HeldBytesAreBoundedPerSessionAndForAllSessionsTogether) {
    auto a = async::make_event_channel<net::SseEvent>(4);
    auto b = async::make_event_channel<net::SseEvent>(4);
    // Ten places are more than this test ever uses, so a busy outcome here can only come from the
    // byte limits.
    store.insert("a", SessionEntry{a.sender, std::make_shared<LastActivity>(t0), "k",
                                   std::make_shared<SessionBacklog>(10)});
    store.insert("b", SessionEntry{b.sender, std::make_shared<LastActivity>(t0), "k",
                                   std::make_shared<SessionBacklog>(10), std::make_shared<CallRegistry>()});
    // At most 100 bytes for one session and 150 for all of them.
    const ByteLimits limits{100, 150};
    SessionAdmission a1 = store.admit("a", t0, 60, limits);
    ASSERT_EQ(a1.outcome, SessionAdmission::Outcome::accepted);
    EXPECT_EQ(store.admit("a", t0, 41, limits).outcome, SessionAdmission::Outcome::busy);  // 101 > 100
    // 60 + 40 is exactly 100, so a limit may be reached but not passed. It also shows that the
    // refused 41 bytes were not counted.
    SessionAdmission a2 = store.admit("a", t0, 40, limits);
    ASSERT_EQ(a2.outcome, SessionAdmission::Outcome::accepted);
    // This brings the total to 100 + 50 = 150, so the next single byte for b is refused although b
    // itself holds only 50.
    SessionAdmission b1 = store.admit("b", t0, 50, limits);
    ASSERT_EQ(b1.outcome, SessionAdmission::Outcome::accepted);
    SessionAdmission b2 = store.admit("b", t0, 1, limits);  // 151 > 150 for all sessions together
    EXPECT_EQ(b2.outcome, SessionAdmission::Outcome::busy);
    // A busy session still offers its calls (a cancellation needs no room).
    EXPECT_NE(b2.calls, nullptr);
    EXPECT_EQ(store.bytes_held(), 150U);

    // Dropping the place gives back its 40 bytes as well: 150 - 40 = 110.
    a2.place = BacklogPlace();
    EXPECT_EQ(store.bytes_held(), 110U);
    // The charge leaves the place with the answer and stays until the answer is let go; an answer longer
    // than its request takes what it needs whatever the limits.
    ByteCharge answer = a1.place.take_charge();
    a1.place = BacklogPlace();
    EXPECT_EQ(store.bytes_held(), 110U);
    // Growing from 60 to 130 makes the total 50 + 130 = 180, past the limit of 150. New posts are
    // refused from then on, but the answer itself is not.
    answer.resize(130);
    EXPECT_EQ(store.bytes_held(), 180U);
    EXPECT_EQ(store.admit("a", t0, 1, limits).outcome, SessionAdmission::Outcome::busy);
    answer = ByteCharge();
    EXPECT_EQ(store.bytes_held(), 50U);
    // With the answer gone, a holds nothing and b holds 50, so 100 more bytes reach both limits
    // exactly.
    EXPECT_EQ(store.admit("a", t0, 100, limits).outcome, SessionAdmission::Outcome::accepted);
    EXPECT_EQ(store.bytes_held(), 50U);  // that admission was let go at once
}

TEST(SessionBytes, LimitsFollowTheLargestBodyAndARequestIsChargedItsDeclaredLength) {
    // One session may hold four of the largest requests, each with its answer allowance, and all
    // sessions together sixteen.
    EXPECT_EQ(session_byte_limits(10 * 1024 * 1024).session, 4 * (10U * 1024 * 1024 + ANSWER_ALLOWANCE));
    EXPECT_EQ(session_byte_limits(10 * 1024 * 1024).all_sessions,
              16 * (10U * 1024 * 1024 + ANSWER_ALLOWANCE));
    // The charge is the smaller of the declared length and the 1000-byte body limit, plus the
    // allowance. A length of 0 still pays the allowance, since an answer will be held.
    const struct {
        std::optional<std::uint64_t> length;
        std::uint64_t charge;
    } cases[] = {
        {0, ANSWER_ALLOWANCE},
        {100, 100 + ANSWER_ALLOWANCE},
        {std::nullopt, 1000 + ANSWER_ALLOWANCE},  // unknown length: as long as it may be
        {5000, 1000 + ANSWER_ALLOWANCE},          // longer is refused by the body reader
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.length ? std::to_string(*c.length) : "none");
        EXPECT_EQ(request_charge(c.length, 1000), c.charge);
        // A largest request always fits a session that holds nothing else.
        EXPECT_LE(request_charge(c.length, 1000), session_byte_limits(1000).session);
    }
}

// Both sessions stay open on the client's side, so only the key decides. The sweep by key compares
// the key stored at opening with the new one and returns how many sessions it ended.
TEST_F(SessionStoreTest, AKeyChangeEndsTheSessionsOpenedWithAnotherKeyAndClosesTheirStreams) {
    auto old_channel = async::make_event_channel<net::SseEvent>(4);
    auto kept_channel = async::make_event_channel<net::SseEvent>(4);
    store.insert("old", SessionEntry{old_channel.sender, std::make_shared<LastActivity>(t0), "old-key", {}});
    store.insert("kept",
                 SessionEntry{kept_channel.sender, std::make_shared<LastActivity>(t0), "new-key", {}});
    EXPECT_EQ(store.end_sessions_not_keyed_with("new-key"), 1U);
    EXPECT_FALSE(accepted(store, "old", t0));
    EXPECT_TRUE(accepted(store, "kept", t0));
    // The ended stream's reader sees the end even though senders of it still exist.
    const auto ended = run_blocking(old_channel.receiver.receive());
    EXPECT_FALSE(ended.has_value());
    EXPECT_FALSE(kept_channel.sender.is_closed());
}

TEST_F(SessionStoreTest, SweepRemovesOnlyWhatIsIdleStrictlyLongerThanTheTimeout) {
    // At the sweep, t0 + 1800 s, the entries are idle for 1800 s, 1801 s, a negative time and
    // 1800.999 s. Only the second is removed: equal is not longer, a future activity does not
    // count as idle, and a fraction of a second is cut off before the comparison.
    auto a = add("exactly", t0);
    auto b = add("one-more", t0 - 1s);
    auto c = add("future", t0 + 10h);
    auto d = add("fraction", t0 - 999ms);
    ::testing::internal::CaptureStderr();
    const std::size_t removed = store.sweep(t0 + 1800s, 1800);
    const auto log = testing::parse_log(::testing::internal::GetCapturedStderr());
    EXPECT_EQ(removed, 1U);
    EXPECT_EQ(store.size(), 3U);
    EXPECT_EQ(testing::messages_at(log, "INFO"),
              (std::vector<std::string>{"清理过期会话: one-more (最后活动: 1801 秒前)",
                                        "全局清理: 清理了 1 个过期会话"}));
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(store.sweep(t0 + 1800s, 1800), 0U);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");  // nothing removed, nothing logged
}

TEST(Heartbeat, BeatsWithTimestampAndCountThenEndsTheSessionWhenTheStreamGoes) {
    log::configure(log::Level::Info, false);
    auto store = std::make_shared<SessionStore>();
    auto channel = async::make_event_channel<net::SseEvent>(8);
    store->insert(
        "s1", SessionEntry{
                  channel.sender, std::make_shared<LastActivity>(std::chrono::steady_clock::now()), {}, {}});
    ::testing::internal::CaptureStderr();
    // The lambda takes its state as parameters, which are copied or moved into the coroutine's
    // frame. Captures would stay in the lambda object and dangle if the coroutine outlived it.
    auto beats =
        run_blocking([](std::shared_ptr<SessionStore> st,
                        async::EventChannel<net::SseEvent> ch) -> asio::awaitable<std::vector<std::string>> {
            // The 2 ms is the real wait between beats; the 7 is only the number of seconds each
            // beat counts for in the closing log line, so the test can check the lifetime without
            // waiting for it.
            spawn_heartbeat(co_await asio::this_coro::executor, st, "s1", std::move(ch.sender), 2ms, 7);
            std::vector<std::string> got;
            while (got.size() < 3) {
                auto e = co_await ch.receiver.receive();
                got.push_back(e->comment);
            }
            // Closed only after three beats were read, so the failing beat comes after known ones.
            ch.receiver.close();
            // The next beat fails, logs and removes the session.
            for (int i = 0; i < 2000 && st->size() != 0; ++i) co_await pause(1ms);
            co_return got;
        }(store, std::move(channel)));
    const auto log = testing::parse_log(::testing::internal::GetCapturedStderr());
    ASSERT_EQ(beats.size(), 3U);
    for (std::size_t i = 0; i < beats.size(); ++i) {
        SCOPED_TRACE(beats[i]);
        // A beat reads "keep-alive", a UTC timestamp, then the count from 1. rfind at position 0
        // is a starts-with test, and taking the last two characters works because the counts here
        // have one digit.
        EXPECT_EQ(beats[i].rfind("keep-alive ", 0), 0U);
        EXPECT_EQ(beats[i].substr(beats[i].size() - 2), " " + std::to_string(i + 1));
        EXPECT_NE(beats[i].find("+00:00 "), std::string::npos);
    }
    EXPECT_EQ(store->size(), 0U);
    // The failed tick counts: three sent, the fourth failed, 7 × 4 seconds.
    EXPECT_EQ(testing::messages_at(log, "INFO"),
              (std::vector<std::string>{"MCP SSE 连接关闭 (存活: ~28秒)"}));
}

// The store holds no session "gone" and the receiver is closed beforehand, so the very first tick
// fails and then finds nothing to remove. That tick counts too: 1 × 30 seconds.
TEST(Heartbeat, ASessionThatExpiredMeanwhileIsNoError) {
    log::configure(log::Level::Info, false);
    auto store = std::make_shared<SessionStore>();
    auto channel = async::make_event_channel<net::SseEvent>(1);
    channel.receiver.close();
    ::testing::internal::CaptureStderr();
    run_blocking(heartbeat_task(store, "gone", channel.sender, 1ms, 30));
    const auto log = testing::parse_log(::testing::internal::GetCapturedStderr());
    EXPECT_EQ(testing::messages_at(log, "INFO"),
              (std::vector<std::string>{"MCP SSE 连接关闭 (存活: ~30秒)"}));
}

TEST(SessionCleanup, SweepsPeriodicallyAndStopsOnTrue) {
    log::configure(log::Level::Info, false);
    auto store = std::make_shared<SessionStore>();
    auto old = async::make_event_channel<net::SseEvent>(1);
    // Idle for 10 s against a timeout of 5 s, so the first sweep takes it.
    store->insert(
        "old",
        SessionEntry{
            old.sender, std::make_shared<LastActivity>(std::chrono::steady_clock::now() - 10s), {}, {}});
    auto fresh = async::make_event_channel<net::SseEvent>(1);
    // Active "after" every sweep: idle 0, never expires.
    store->insert(
        "fresh",
        SessionEntry{
            fresh.sender, std::make_shared<LastActivity>(std::chrono::steady_clock::now() + 1h), {}, {}});
    auto [tx, rx] = async::make_watch(false);
    ::testing::internal::CaptureStderr();
    // The sender goes in by pointer and stays with the test: destroying it would end the task too,
    // and the stop on true could not be told apart.
    run_blocking([](std::shared_ptr<SessionStore> st, async::WatchSender<bool>* sender,
                    async::WatchReceiver<bool> receiver) -> asio::awaitable<void> {
        // Shared and atomic because the completion handler runs on the task's strand, perhaps on
        // another thread, and may hold the flag longer than this coroutine does.
        auto done = std::make_shared<std::atomic<bool>>(false);
        asio::co_spawn(asio::make_strand(co_await asio::this_coro::executor),
                       session_cleanup_task(st, 5, 1ms, std::move(receiver)),
                       [done](const std::exception_ptr&) { *done = true; });
        for (int i = 0; i < 2000 && st->size() != 1; ++i) co_await pause(1ms);
        sender->send(false);  // a change to false only restarts the wait
        // Gives the task a few periods to see the false value, so the check that it is still
        // running means something.
        co_await pause(5ms);
        EXPECT_FALSE(*done);
        sender->send(true);
        for (int i = 0; i < 2000 && !*done; ++i) co_await pause(1ms);
        EXPECT_TRUE(*done);
    }(store, &tx, std::move(rx)));
    const auto log = testing::parse_log(::testing::internal::GetCapturedStderr());
    EXPECT_EQ(store->size(), 1U);
    const auto infos = testing::messages_at(log, "INFO");
    // Exactly three lines although many sweeps ran: a sweep that removes nothing logs nothing.
    ASSERT_EQ(infos.size(), 3U);
    // How many 1 ms "seconds" had passed by the first sweep depends on the machine.
    EXPECT_EQ(infos[0].rfind("清理过期会话: old (最后活动: ", 0), 0U) << infos[0];
    EXPECT_EQ(infos[1], "全局清理: 清理了 1 个过期会话");
    EXPECT_EQ(infos[2], "会话清理任务收到关闭信号，正在退出...");
}

TEST(SessionCleanup, EndsWhenTheShutdownSenderDisappears) {
    auto store = std::make_shared<SessionStore>();
    auto watch = async::make_watch(false);
    // The receiver is moved out first, so the block below destroys the sender alone.
    async::WatchReceiver<bool> receiver = std::move(watch.receiver);
    { auto drop = std::move(watch.sender); }
    ::testing::internal::CaptureStderr();
    // Returns at once: the task neither loops on the dead channel nor waits for its hour-long period.
    run_blocking(on_strand(session_cleanup_task(store, 1800, 1h, std::move(receiver))));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

TEST(SessionCleanup, PeriodIsAThirdOfTheTimeoutAndNeverZero) {
    struct Case {
        std::uint64_t timeout;
        // The division drops the remainder, 10 / 3 = 3, and a result of 0, as from timeouts 2 and
        // 0, is raised to 1 so that the clean-up loop cannot spin.
        std::int64_t seconds;
    } cases[] = {{1800, 600}, {10, 3}, {3, 1}, {2, 1}, {0, 1}};
    for (const auto& c : cases) EXPECT_EQ(cleanup_period(c.timeout).count(), c.seconds) << c.timeout;
}

TEST(SseConnectionLimit, RefusesBeyondTheLimitAndGivesSlotsBack) {
    log::configure(log::Level::Info, false);
    auto connections = std::make_shared<SseConnections>(2);
    ::testing::internal::CaptureStderr();
    // With a limit of 2, the third attempt returns no slot and leaves the count at 2. A slot is
    // given back when its object is destroyed or reset.
    auto a = acquire_sse_slot(connections);
    auto b = acquire_sse_slot(connections);
    auto c = acquire_sse_slot(connections);
    EXPECT_TRUE(a && b);
    EXPECT_FALSE(c);
    EXPECT_EQ(connections->count.load(), 2U);
    a.reset();
    b.reset();
    auto d = acquire_sse_slot(connections);
    EXPECT_TRUE(d);
    const auto log = testing::parse_log(::testing::internal::GetCapturedStderr());
    // The process-wide last logged count may start anywhere; only the changes matter here.
    const auto infos = testing::messages_at(log, "INFO");
    // Changes are logged when a slot is acquired, not when one is released: after a and b go, the
    // count is 0 with no line written, and acquiring d logs the step from the last logged 2 to 1.
    // The first acquisition may log nothing if the last logged count was already 1, hence at least
    // two lines.
    ASSERT_GE(infos.size(), 2U);
    EXPECT_EQ(infos[infos.size() - 2], "MCP SSE 连接数变化: 1 -> 2");
    EXPECT_EQ(infos.back(), "MCP SSE 连接数变化: 2 -> 1");
    EXPECT_EQ(testing::messages_at(log, "WARN"), (std::vector<std::string>{"SSE 连接数已达上限"}));
}

TEST(SseConnectionLimit, RacingConnectionsNeverPassTheLimit) {
    auto connections = std::make_shared<SseConnections>(3);
    log::configure(log::Level::Off, false);
    std::atomic<int> passed = 0;
    std::vector<std::thread> threads;
    // Sized before the threads start, so each thread writes its own element without a lock. The
    // slots also stay held until all threads are joined; if they were released earlier, more than
    // 3 attempts could rightly succeed.
    std::vector<std::optional<SseSlot>> slots(16);
    for (int i = 0; i < 16; ++i) {
        threads.emplace_back([&, i] {
            slots[i] = acquire_sse_slot(connections);
            if (slots[i]) ++passed;
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(passed.load(), 3);
    slots.clear();
    EXPECT_EQ(connections->count.load(), 0U);
}

TEST(SseOpening, QueuesEndpointAndTheTwoAutomaticAnswersWhateverTheCapacity) {
    log::configure(log::Level::Info, false);
    // Capacities 0 to 2 are below the three opening events. open_session returns before anything
    // is read, so the queue must be able to hold all three or the opening would stall or lose
    // some.
    for (std::uint64_t capacity : {0, 1, 2, 3, 100}) {
        SCOPED_TRACE(capacity);
        auto store = std::make_shared<SessionStore>();
        // Behind a proxy the endpoint names the instance's public prefix.
        const std::string prefix = capacity % 2 == 1 ? "/veltrin/i2" : "";
        auto events = run_blocking([](std::shared_ptr<SessionStore> st, std::uint64_t cap,
                                      std::string pre) -> asio::awaitable<std::vector<net::SseEvent>> {
            OpenedSession opened = co_await open_session(co_await asio::this_coro::executor, st,
                                                         SessionSettings{cap, 1, 1ms, {}, pre});
            std::vector<net::SseEvent> got;
            // The opening events are queued before the 1 ms heartbeat can add its own, so the
            // first three received are these, in order.
            for (int i = 0; i < 3; ++i) got.push_back(*co_await opened.receiver.receive());
            // Checked inside the coroutine, where the session id is known. EXPECT is used because
            // a failing ASSERT does a plain return, which a coroutine does not allow.
            EXPECT_EQ(got[0].data, pre + "/mcp?session=" + opened.session_id);
            EXPECT_EQ(opened.session_id.size(), 36U);
            EXPECT_TRUE(accepted(*st, opened.session_id, std::chrono::steady_clock::now()));
            opened.receiver.close();  // the next heartbeat ends the session
            for (int i = 0; i < 2000 && st->size() != 0; ++i) co_await pause(1ms);
            co_return got;
        }(store, capacity, prefix));
        ASSERT_EQ(events.size(), 3U);
        EXPECT_EQ(events[0].event, "endpoint");
        // Compared as text, so key order matters as well as content. The id is null because these
        // answers go out before the client has posted any request.
        EXPECT_EQ(
            events[1],
            net::SseEvent::named(
                "message",
                R"({"id":null,"jsonrpc":"2.0","result":{"capabilities":{"prompts":{},"resources":{},"tools":{}},"protocolVersion":"2024-11-05","serverInfo":{"name":"veltrin","version":"1.3.2"}}})"));
        EXPECT_EQ(
            events[2],
            net::SseEvent::named(
                "message",
                R"({"id":null,"jsonrpc":"2.0","result":{"tools":[{"description":"Search using AI-powered multi-dimensional query analysis","inputSchema":{"properties":{"query":{"description":"The search query","type":"string"}},"required":["query"],"type":"object"},"name":"veltrin"}]}})"));
        EXPECT_EQ(store->size(), 0U);
    }
}

TEST(SseOpening, SessionIdsAreDistinctVersion4Uuids) {
    log::configure(log::Level::Off, false);
    auto store = std::make_shared<SessionStore>();
    std::set<std::string> ids;
    run_blocking([](std::shared_ptr<SessionStore> st, std::set<std::string>* out) -> asio::awaitable<void> {
        for (int i = 0; i < 200; ++i) {
            // The opened session, receiver included, goes out of scope on each pass, so its next
            // heartbeat fails and removes it from the store.
            OpenedSession opened = co_await open_session(co_await asio::this_coro::executor, st,
                                                         SessionSettings{100, 1, 1ms, {}, {}});
            out->insert(opened.session_id);
        }
        // Lets the remaining heartbeats finish before the coroutine returns.
        for (int i = 0; i < 2000 && st->size() != 0; ++i) co_await pause(1ms);
    }(store, &ids));
    EXPECT_EQ(ids.size(), 200U);
    for (const auto& id : ids) {
        ASSERT_EQ(id.size(), 36U);
        // In the 8-4-4-4-12 layout, index 14 (8 + 1 + 4 + 1) is the version digit and index 19
        // starts the fourth group, whose first digit carries the variant bits 10 and so is 8, 9, a
        // or b.
        EXPECT_EQ(id[14], '4') << id;
        EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos) << id;
    }
}

}  // namespace
}  // namespace veltrin::http

namespace veltrin::http {
namespace {

// A zero heartbeat would make the beat and the framework keep-alive spin; a capacity below 3 could not
// hold the opening events before the stream is read.
TEST(SseSettings, ZeroHeartbeatAndSmallCapacitiesAreRaised) {
    // One configured number is fed to both functions to show their different floors: 2 stays 2 as
    // a heartbeat but becomes 3 as a capacity. From 3 upwards both return the value unchanged.
    struct Case {
        std::uint64_t configured;
        std::uint64_t heartbeat;
        std::uint64_t capacity;
    } cases[] = {{0, 1, 3}, {1, 1, 3}, {2, 2, 3}, {3, 3, 3}, {30, 30, 30}, {100, 100, 100}};
    for (const auto& c : cases) {
        EXPECT_EQ(effective_heartbeat_seconds(c.configured), c.heartbeat) << c.configured;
        EXPECT_EQ(effective_channel_capacity(c.configured), c.capacity) << c.configured;
    }
}

}  // namespace
}  // namespace veltrin::http
