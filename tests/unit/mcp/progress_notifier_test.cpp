// The progress notifications of one call: token rules, the texts, strictly increasing progress, the
// heartbeat in silence, and nothing after the end.

#include "mcp/progress_notifier.h"

#include <gtest/gtest.h>

#include <mutex>
#include <nlohmann/json.hpp>

#include "support/test_runtime.h"
#include "support/wait_until.h"

namespace veltrin {
namespace {

using namespace std::chrono_literals;

// Only strings and numbers count, and only directly under _meta. Any other shape, including params
// that are not an object, means that the caller wants no progress; it is not an error.
TEST(ProgressToken, IsAStringOrANumberUnderMeta) {
    const struct {
        const char* params;
        bool has_token;
    } cases[] = {
        {R"({"_meta":{"progressToken":"t"}})", true},
        {R"({"_meta":{"progressToken":-3}})", true},
        {R"({"_meta":{"progressToken":1.5}})", true},
        {R"({"_meta":{"progressToken":null}})", false},
        {R"({"_meta":{"progressToken":[1]}})", false},
        {R"({"_meta":{"progressToken":{}}})", false},
        {R"({"_meta":{"progressToken":true}})", false},
        {R"({"_meta":"t"})", false},
        {R"({"progressToken":"t"})", false},
        {R"([1])", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.params);
        EXPECT_EQ(progress_token(nlohmann::json::parse(c.params)).has_value(), c.has_token);
    }
    EXPECT_FALSE(progress_token(std::nullopt));
    // Every notification repeats the token: a longer one is no token at all.
    const auto with_token = [](std::size_t bytes) {
        return nlohmann::json{{"_meta", {{"progressToken", std::string(bytes, 't')}}}};
    };
    // The limit is inclusive: a token of exactly that many bytes is accepted and returned
    // unchanged, and one more byte makes it no token.
    EXPECT_EQ(progress_token(with_token(MAX_PROGRESS_TOKEN_BYTES)),
              nlohmann::json(std::string(MAX_PROGRESS_TOKEN_BYTES, 't')));
    EXPECT_FALSE(progress_token(with_token(MAX_PROGRESS_TOKEN_BYTES + 1)));
    EXPECT_FALSE(progress_token(with_token(10 * 1024 * 1024)));
}

TEST(ProgressNotification, IsComposedWithSortedKeys) {
    // With no total known the member is left out and not written as null.
    EXPECT_EQ(
        progress_notification("t", 0, std::nullopt, "开始搜索"),
        R"({"jsonrpc":"2.0","method":"notifications/progress","params":{"message":"开始搜索","progress":0,"progressToken":"t"}})");
    // The token keeps its JSON type, so the number 7 goes back without quotes, and progress may be
    // a fraction.
    EXPECT_EQ(
        progress_notification(7, 1.5, 3, "m"),
        R"({"jsonrpc":"2.0","method":"notifications/progress","params":{"message":"m","progress":1.5,"progressToken":7,"total":3}})");
}

// Stands in for the client's end of the stream. The notifier's coroutine writes to it while the
// test thread polls, so both sides lock; the mutex is mutable because reading is const.
class Recorder {
public:
    // The returned function holds a pointer to the recorder, which therefore has to outlive all
    // sending. Only the params are kept, since they are what the tests compare.
    ProgressNotifier::Sink sink() {
        return [this](std::string text) -> asio::awaitable<bool> {
            std::lock_guard lock(mutex_);
            texts_.push_back(nlohmann::json::parse(text)["params"]);
            co_return true;
        };
    }
    std::vector<nlohmann::json> texts() const {
        std::lock_guard lock(mutex_);
        return texts_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<nlohmann::json> texts_;
};

TEST(ProgressNotifier, CountsUpStrictlyWithHeartbeatsInSilenceAndStopsAtTheEnd) {
    testing::TestRuntime runtime;
    Recorder recorder;
    auto notifier = ProgressNotifier::start(runtime.context().get_executor(), "tok", recorder.sink(),
                                            NotifierOptions{2ms});
    // Two heartbeats before the plan is known, then the plan and one finished sub-question.
    testing::wait_until([&] { return recorder.texts().size() >= 3; });
    // Three texts have arrived by now: the opening one and two heartbeats. The plan and the
    // finished sub-question bring the total to at least five.
    notifier->planned(2);
    notifier->sub_query_finished(1, true);
    // Awaiting finish lets the queued texts go out first, so the snapshot taken next is complete.
    runtime.run(notifier->finish());
    const auto texts = recorder.texts();
    ASSERT_GE(texts.size(), 5U);
    EXPECT_EQ(texts[0]["message"], "开始搜索");
    // rfind with position 0 can match only at the start, so this tests for a prefix. The elapsed
    // time after it varies from run to run.
    EXPECT_EQ(texts[1]["message"].get<std::string>().rfind("搜索中，已用时 ", 0), 0U);
    // Starts below zero so that the opening text, with progress 0, passes the strict comparison.
    double last = -1;
    for (const auto& t : texts) {
        EXPECT_GT(t["progress"].get<double>(), last) << t.dump();
        last = t["progress"].get<double>();
    }
    // The finished sub-question lands on a whole number, the plan's total from then on.
    EXPECT_EQ(texts.back()["message"], "子查询 1 完成");
    // Progress rises strictly and one finished sub-question gives exactly 1, so the heartbeats and
    // the plan before it have to stay below 1.
    EXPECT_EQ(texts.back()["progress"], 1);
    EXPECT_EQ(texts.back()["total"], 2);
    const auto count = texts.size();
    // A report that comes after finish must be dropped; otherwise the count below would grow.
    notifier->sub_query_finished(2, true);
    // Ten heartbeat periods: none may come after the end.
    EXPECT_FALSE(testing::wait_until([&] { return recorder.texts().size() != count; }, 20ms));
    EXPECT_EQ(recorder.texts().size(), count);
}

TEST(ProgressNotifier, AbandonDropsWhatIsQueued) {
    testing::TestRuntime runtime;
    Recorder recorder;
    // A heartbeat period of one hour keeps heartbeats out of this test altogether.
    auto notifier = ProgressNotifier::start(runtime.context().get_executor(), 1, recorder.sink(),
                                            NotifierOptions{std::chrono::hours(1)});
    runtime.run(notifier->abandon());
    notifier->planned(3);
    // Finishing after abandon must still return, and must not bring out the plan reported in
    // between.
    runtime.run(notifier->finish());
    // The opening text may or may not have left before the abandon, so none or some of it is
    // accepted, but a text about the plan is not.
    for (const auto& t : recorder.texts()) EXPECT_EQ(t["message"], "开始搜索");
}

}  // namespace
}  // namespace veltrin
