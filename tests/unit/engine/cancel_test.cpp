// Stopping a search: its provider requests end at once (the provider sees their connections close), no
// request follows, and the search ends with the cancellation error. Also what a listener hears.

#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <stop_token>
#include <thread>

#include "engine/search_client.h"
#include "engine_test_util.h"
#include "support/fake_provider.h"
#include "support/test_runtime.h"
#include "support/wait_until.h"

namespace veltrin {
namespace {

using namespace std::chrono_literals;
using testing::FakeProvider;
using testing::LogCapture;
using testing::RecordedRequest;
using testing::Reply;
using testing::test_config;
using testing::TestRuntime;

class RecordingListener final : public SearchListener {
public:
    void planned(std::size_t count) override {
        std::lock_guard lock(mutex_);
        heard_.push_back("planned " + std::to_string(count));
    }
    void sub_query_finished(std::size_t index, bool succeeded) override {
        std::lock_guard lock(mutex_);
        heard_.push_back((succeeded ? "ok " : "failed ") + std::to_string(index));
    }
    std::vector<std::string> heard() const {
        std::lock_guard lock(mutex_);
        return heard_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> heard_;
};

// Runs a search on the runtime and hands back its future, so the test can stop it meanwhile.
std::future<Result<SearchAnswer>> start_search(TestRuntime& runtime, const SearchClient& client,
                                               std::string query, SearchOptions options) {
    auto task = [](SearchClient c, std::string q, SearchOptions o) -> asio::awaitable<Result<SearchAnswer>> {
        auto searching = c.search_with(std::move(q), std::move(o));
        Result<SearchAnswer> found = co_await std::move(searching);
        co_return found;
    };
    return asio::co_spawn(runtime.context(), task(client, std::move(query), std::move(options)),
                          asio::use_future);
}

struct StopCase {
    const char* name;
    std::uint32_t plan;     // max_query_plan
    std::size_t in_flight;  // requests that arrive before the stop (planner included)
    std::uint32_t retries;  // search_retry_count: a stop never leads to a retry
    bool stream;
};

TEST(SearchStop, AbortsEveryProviderRequestAndStartsNoOther) {
    const StopCase cases[] = {
        {"direct, non-streamed", 1, 1, 2, false},
        {"direct, streamed", 1, 1, 0, true},
        {"split into three", 3, 4, 2, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto never = std::make_shared<testing::Gate>();
        FakeProvider provider([&](const RecordedRequest& r) {
            // The planner answers and closes its connection, so every open connection carries a held search.
            if (r.is_split_request()) return Reply::planner(r, {"a", "b", "c"}).closing();
            return Reply::answer(r, "never").with_gate(never);
        });
        Config config = test_config(provider.url());
        config.max_query_plan = c.plan;
        config.search_retry_count = c.retries;
        config.stream = c.stream;
        const auto client = SearchClient::create(config).value();
        TestRuntime runtime;
        LogCapture capture;

        std::stop_source stop;
        auto listener = std::make_shared<RecordingListener>();
        SearchOptions options;
        options.stop = stop.get_token();
        options.listener = listener;
        auto found = start_search(runtime, client, "天气", std::move(options));
        ASSERT_TRUE(provider.wait_for_requests(c.in_flight, 5s));
        ASSERT_TRUE(provider.wait_for_open_connections_at_most(c.in_flight, 5s));

        stop.request_stop();
        ASSERT_EQ(found.wait_for(5s), std::future_status::ready);
        const Result<SearchAnswer> result = found.get();
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), search_cancelled());
        // Every held reply was cut short by the closing of its connection, and nothing followed.
        EXPECT_TRUE(provider.wait_for_open_connections_at_most(0, 5s));
        EXPECT_EQ(provider.replies_cut_by_client(), c.in_flight - (c.plan > 1 ? 1 : 0));
        EXPECT_EQ(provider.request_count(), c.in_flight);
        // A stop is no failure: no retry warning, no failed block.
        EXPECT_TRUE(capture.at("WARN").empty());
        EXPECT_TRUE(capture.at("ERROR").empty());
        if (c.plan > 1) EXPECT_EQ(listener->heard(), std::vector<std::string>{"planned 3"});
        never->open();
    }
}

TEST(SearchStop, EndsARetryPauseAtOnce) {
    FakeProvider provider([](const RecordedRequest&) { return Reply::status_body(500, "busy"); });
    Config config = test_config(provider.url());
    config.search_retry_count = 3;
    // A pause far longer than the test's deadline: only the stop can end it.
    ClientOptions long_pause;
    long_pause.retry_pause = std::chrono::hours(1);
    const auto client = SearchClient::create(config, long_pause).value();
    TestRuntime runtime;
    LogCapture capture;
    std::stop_source stop;
    SearchOptions options;
    options.stop = stop.get_token();
    auto found = start_search(runtime, client, "q", std::move(options));
    ASSERT_TRUE(provider.wait_for_requests(1, 5s));
    // The warning is written just before the pause starts.
    testing::wait_until([&] { return !capture.at("WARN").empty(); });
    stop.request_stop();
    ASSERT_EQ(found.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(found.get().error(), search_cancelled());
    EXPECT_EQ(provider.request_count(), 1U);
}

TEST(SearchStop, AStopBeforeTheStartSendsNothing) {
    FakeProvider provider([](const RecordedRequest& r) { return Reply::answer(r, "x"); });
    Config config = test_config(provider.url());
    config.max_query_plan = 3;
    const auto client = SearchClient::create(config).value();
    TestRuntime runtime;
    std::stop_source stop;
    stop.request_stop();
    SearchOptions options;
    options.stop = stop.get_token();
    auto found = start_search(runtime, client, "q", std::move(options));
    EXPECT_EQ(found.get().error(), search_cancelled());
    EXPECT_EQ(provider.request_count(), 0U);
}

TEST(SearchListener, HearsThePlanAndEverySubQuery) {
    FakeProvider provider([](const RecordedRequest& r) {
        if (r.is_split_request()) return Reply::planner(r, {"a", "b"});
        if (r.user_message() == "b") return Reply::status_body(401, "no");
        return Reply::answer(r, "ra");
    });
    Config config = test_config(provider.url());
    config.max_query_plan = 2;
    const auto client = SearchClient::create(config).value();
    TestRuntime runtime;
    LogCapture capture;
    auto listener = std::make_shared<RecordingListener>();
    SearchOptions options;
    options.listener = listener;
    auto found = start_search(runtime, client, "q", std::move(options));
    ASSERT_TRUE(found.get());
    auto heard = listener->heard();
    ASSERT_EQ(heard.size(), 3U);
    EXPECT_EQ(heard[0], "planned 2");
    std::sort(heard.begin() + 1, heard.end());
    EXPECT_EQ(heard[1], "failed 2");
    EXPECT_EQ(heard[2], "ok 1");
}

}  // namespace
}  // namespace veltrin
