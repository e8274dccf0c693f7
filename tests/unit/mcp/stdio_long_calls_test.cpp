// Long tool calls over stdio: progress notifications before the answer for a call that asks for them, and
// a cancellation that reaches a running call while later requests still wait their turn.

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "mcp/stdio_server.h"
#include "support/log_lines.h"
#include "support/run_blocking.h"
#include "support/wait_until.h"
#include "util/log.h"

namespace veltrin {
namespace {

using namespace std::chrono_literals;
using testing::run_blocking;

// LongEngine answers by itself, so no search in these tests uses the address, key or model given
// here.
SharedConfig stdio_config() {
    Config config;
    config.api_url = "http://127.0.0.1:9/v1";
    config.api_key = "k";
    config.search_model_id = "m";
    config.max_query_plan = 2;
    return std::make_shared<const Config>(config);
}

// "split": reports a plan of two and both sub-questions, then answers. "hold": tells `started` and waits
// (bounded) for the stop, then ends as a stopped search does. Anything else: answered at once.
class LongEngine final : public SearchEngine {
public:
    // Atomic because the search counts on the server's thread while the test polls from its own.
    std::atomic<int> started{0};
    std::atomic<int> stopped{0};

    asio::awaitable<Result<SearchAnswer>> search_with(std::string query,
                                                      SearchOptions options) const override {
        // search_with is const, yet the counters must change. This relies on the engine having
        // been created as a non-const object, as PipedServer does.
        auto* self = const_cast<LongEngine*>(this);
        // The listener is tested first, so the same query also works for a caller that passes
        // none.
        if (query == "split" && options.listener) {
            options.listener->planned(2);
            // Finishes the second sub-question first and fails the other, so the test can tell the
            // number of finished ones (1, then 2) from the sub-question's own number (2, then 1).
            options.listener->sub_query_finished(2, true);
            options.listener->sub_query_finished(1, false);
        }
        if (query == "hold") {
            ++self->started;
            asio::steady_timer timer(co_await asio::this_coro::executor);
            // At 1 ms a round this gives up after ten seconds or a little more. Waiting on a timer
            // instead of sleeping leaves the executor's thread free for other coroutines
            // meanwhile.
            for (int i = 0; i < 10000 && !options.stop.stop_requested(); ++i) {
                timer.expires_after(1ms);
                co_await timer.async_wait(asio::use_awaitable);
            }
            // Asked again because the loop also ends when its rounds run out. In that case the
            // search falls through to an ordinary answer, and a lost cancellation shows up as a
            // wrong line instead of a hang.
            if (options.stop.stop_requested()) {
                ++self->stopped;
                co_return tl::unexpected(search_cancelled());
            }
        }
        co_return SearchAnswer{"答案: " + query, {}};
    }
};

// The id and meta are pasted in as raw JSON, so "1" becomes the number 1 and meta must be a whole
// object; an empty meta leaves `_meta` out. The query goes between quotes unescaped, so it must
// not hold quotes or backslashes.
std::string call(const std::string& id, const std::string& query, const std::string& meta = {}) {
    return R"({"jsonrpc":"2.0","id":)" + id + R"(,"method":"tools/call","params":{)" +
           (meta.empty() ? "" : R"("_meta":)" + meta + ",") + R"("name":"veltrin","arguments":{"query":")" +
           query + R"("}}})" + "\n";
}

// The message has no id of its own, which makes it a notification; the call it is aimed at is
// named by requestId.
std::string cancel(const std::string& id) {
    return R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":)" + id +
           R"(,"reason":"用户取消"}})" + "\n";
}

// The texts are short enough for the pipe's buffer, so the write need not wait for the server to
// read. A failed assertion leaves only this helper, not the test that called it.
void write_text(int fd, const std::string& text) {
    ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
}

// Reads until end of input, which a pipe reports only when its write end has been closed; until
// then this blocks.
std::vector<std::string> read_lines(int fd) {
    std::string all;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n <= 0) break;
        all.append(buffer, static_cast<std::size_t>(n));
    }
    std::vector<std::string> lines;
    for (std::size_t at = 0; at < all.size();) {
        const auto end = all.find('\n', at);
        lines.push_back(all.substr(at, end - at));
        at = end + 1;
    }
    return lines;
}

// The server on two pipes; the test writes requests while it runs and reads the lines once it has ended.
struct PipedServer {
    // The test writes to in[1] and the server reads in[0]; the server writes to out[1] and the
    // reader takes from out[0].
    int in[2] = {-1, -1};
    int out[2] = {-1, -1};
    // Shared with the server so that the test can watch the counters while a search runs.
    std::shared_ptr<LongEngine> engine = std::make_shared<LongEngine>();
    std::future<Result<void>> done;
    std::future<std::vector<std::string>> lines;

    PipedServer() {
        EXPECT_EQ(::pipe(in), 0);
        EXPECT_EQ(::pipe(out), 0);
        // Draining starts before the server does, so the server cannot get stuck on a full output
        // pipe while the test is still writing requests.
        lines = std::async(std::launch::async, [fd = out[0]] { return read_lines(fd); });
        done = std::async(std::launch::async, [this] {
            const StdioServer server(stdio_config(), engine);
            // Returns once the input has ended. Closing out[1] right after it is what lets
            // read_lines finish; without that, lines.get() would wait forever.
            Result<void> result = run_blocking(server.run(in[0], out[1]));
            ::close(out[1]);
            return result;
        });
    }
    ~PipedServer() {
        // For a test that leaves early on a failed assertion: closing the input lets the server
        // end, so the wait below can return. After finish() the descriptor is -1 and is not closed
        // twice.
        if (in[1] >= 0) ::close(in[1]);
        // finish() has already emptied this future with get(), hence the test for valid().
        if (done.valid()) done.wait();
        for (int fd : {in[0], out[0]}) ::close(fd);
    }
    // Closes the input, waits for the server to work off what it has read, then collects the
    // output. Call it once per server, since get() empties both futures.
    std::vector<std::string> finish() {
        ::close(in[1]);
        in[1] = -1;
        EXPECT_TRUE(done.get());
        return lines.get();
    }
    // Returns once the engine is inside that many held searches. The exact comparison also fails
    // if the wait gave up early or if too many searches were started.
    void wait_for_start(int count) {
        testing::wait_until([&] { return engine->started.load() >= count; });
        ASSERT_EQ(engine->started.load(), count);
    }
};

TEST(StdioLongCalls, ProgressNotificationsPrecedeTheAnswerOfACallThatAsksForThem) {
    log::configure(log::Level::Off, false);
    PipedServer server;
    // Four variations: a string token, the same query without a token, a number as token, and an
    // object, which is no valid token. The last gets its answer but no notifications.
    write_text(server.in[1], call("1", "split", R"({"progressToken":"tok"})") + call("2", "split") +
                                 call("3", "direct", R"({"progressToken":7})") +
                                 call("4", "direct", R"({"progressToken":{"bad":1}})"));
    const auto lines = server.finish();
    // For "tok" the progress goes 0, 0.5, 1, 2: the plan is reported as 0.5, so that the value
    // keeps rising although no sub-question has finished yet. The total appears only once the plan
    // is known, so the direct search of call 3 reports just its start.
    EXPECT_EQ(
        lines,
        (std::vector<std::string>{
            R"({"jsonrpc":"2.0","method":"notifications/progress","params":{"message":"开始搜索","progress":0,"progressToken":"tok"}})",
            R"({"jsonrpc":"2.0","method":"notifications/progress","params":{"message":"已拆分为 2 个子问题","progress":0.5,"progressToken":"tok","total":2}})",
            R"({"jsonrpc":"2.0","method":"notifications/progress","params":{"message":"子查询 2 完成","progress":1,"progressToken":"tok","total":2}})",
            R"({"jsonrpc":"2.0","method":"notifications/progress","params":{"message":"子查询 1 失败","progress":2,"progressToken":"tok","total":2}})",
            R"({"jsonrpc":"2.0","id":1,"result":{"content":[{"text":"答案: split","type":"text"}]}})",
            R"({"jsonrpc":"2.0","id":2,"result":{"content":[{"text":"答案: split","type":"text"}]}})",
            R"({"jsonrpc":"2.0","method":"notifications/progress","params":{"message":"开始搜索","progress":0,"progressToken":7}})",
            R"({"jsonrpc":"2.0","id":3,"result":{"content":[{"text":"答案: direct","type":"text"}]}})",
            R"({"jsonrpc":"2.0","id":4,"result":{"content":[{"text":"答案: direct","type":"text"}]}})",
        }));
}

TEST(StdioLongCalls, ACancellationStopsTheRunningCallWhichIsNeverAnswered) {
    log::configure(log::Level::Off, false);
    PipedServer server;
    // Queued behind the held call: answered in order once it has ended.
    write_text(server.in[1], call("1", "hold") + R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})" + "\n");
    // Without this wait the cancellation could find call 1 still queued; it would then be skipped
    // without reaching the engine, and `stopped` would stay 0.
    server.wait_for_start(1);
    // An unknown id changes nothing; the one running stops. Both notifications are answered as always.
    write_text(server.in[1], cancel("99") + cancel("1") + call("3", "after"));
    const auto lines = server.finish();
    EXPECT_EQ(server.engine->stopped.load(), 1);
    // The input order was 1, 2, cancel 99, cancel 1, 3. With the stopped call left out, four lines
    // remain in that same order.
    ASSERT_EQ(lines.size(), 4U);
    EXPECT_EQ(nlohmann::json::parse(lines[0])["id"], 2);
    // A notification has no id to repeat, so its refusal carries null.
    const std::string refused =
        R"({"jsonrpc":"2.0","id":null,"error":{"code":-32603,"message":"协议错误: 未知方法: notifications/cancelled"}})";
    EXPECT_EQ(lines[1], refused);
    EXPECT_EQ(lines[2], refused);
    EXPECT_EQ(lines[3],
              R"({"jsonrpc":"2.0","id":3,"result":{"content":[{"text":"答案: after","type":"text"}]}})");
}

TEST(StdioLongCalls, ACancellationOfAQueuedCallSkipsItAndOneForAFinishedCallIsIgnored) {
    log::configure(log::Level::Off, false);
    PipedServer server;
    // Call 1 holds the queue while the server reads on, so the cancellation of call 2 arrives
    // before its turn has come.
    write_text(server.in[1], call("1", "hold") + call("2", "queued") + cancel("2"));
    server.wait_for_start(1);
    // Releases the queue; otherwise the held search would run to its limit and be answered.
    write_text(server.in[1], cancel("1"));
    const auto lines = server.finish();
    // Neither call is answered; both cancellations are, in their turn.
    ASSERT_EQ(lines.size(), 2U);
    for (const auto& line : lines) EXPECT_TRUE(nlohmann::json::parse(line)["id"].is_null()) << line;

    // A cancellation racing the answer: exactly one of the two outcomes.
    for (int round = 0; round < 20; ++round) {
        // Each round has a fresh server, so id 1 can be used again and no earlier cancellation
        // plays a part.
        PipedServer again;
        write_text(again.in[1], call("1", "quick") + cancel("1"));
        const auto answered = again.finish();
        // Two lines mean the answer won, one that the cancellation did. The refusal of the
        // notification is the last line either way, because it keeps its place behind the call.
        ASSERT_GE(answered.size(), 1U);
        ASSERT_LE(answered.size(), 2U);
        if (answered.size() == 2) EXPECT_EQ(nlohmann::json::parse(answered[0])["id"], 1);
        EXPECT_TRUE(nlohmann::json::parse(answered.back())["id"].is_null());
    }
}

}  // namespace
}  // namespace veltrin
