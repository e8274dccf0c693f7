#pragma once

// MCP progress notifications ("notifications/progress") for a tool call whose request asked for them with
// params._meta.progressToken. Hosts reset their request timeout on each one, so a long search is not given
// up while it still runs.
//
// What is sent, with progress counted in sub-questions so that progress / total reads as the share done:
//  - at once: progress 0, "开始搜索";
//  - when a split is planned: total = the number of sub-questions, "已拆分为 {n} 个子问题";
//  - as each sub-question ends: progress = the number ended so far, "子查询 {i} 完成" (or "… 失败");
//  - after `heartbeat` without any of these: "搜索中，已用时 {s} 秒".
// Progress increases strictly with every notification: the steps between two finished sub-questions
// (the plan, heartbeats) take it up by ever smaller fractions, h / (h + 1) after the h-th such step, so
// it never reaches the next whole number before that sub-question ends.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "engine/search_engine.h"
#include "net/asio.h"

namespace veltrin {

// The longest string progress token that is honoured, in bytes. Every notification repeats the token, so
// a long one would be sent back (and held for a session until its stream is read) many times over. Clients
// use numbers or short strings (the official SDKs send the request's numeric id).
inline constexpr std::size_t MAX_PROGRESS_TOKEN_BYTES = 256;

// The progress token of a request's params: params._meta.progressToken when it is a string of at most
// MAX_PROGRESS_TOKEN_BYTES bytes or a number (as MCP allows); anything else, or none, is no token. A call
// with a longer token is answered as one without: no notifications, the answer as usual. Refusing the call
// instead would fail a search the client could use; clients treat missing progress as a quiet search.
std::optional<nlohmann::json> progress_token(const std::optional<nlohmann::json>& params);

// The notification as one compact JSON text, keys in ascending byte order:
// {"jsonrpc":"2.0","method":"notifications/progress","params":{"message":…,"progress":…,
//  "progressToken":…[,"total":…]}}. Whole progress values are written as integers.
std::string progress_notification(const nlohmann::json& token, double progress,
                                  std::optional<std::size_t> total, const std::string& message);

struct NotifierOptions {
    // Silence after which a heartbeat goes out. Tests shorten it.
    std::chrono::steady_clock::duration heartbeat = std::chrono::seconds(15);
};

class ProgressNotifier final : public SearchListener, public std::enable_shared_from_this<ProgressNotifier> {
public:
    // Delivers one notification (its JSON text); false when nobody reads any more, after which nothing
    // more is sent.
    using Sink = std::function<asio::awaitable<bool>(std::string)>;

    // Starts sending on a strand of `executor`, the first notification at once.
    static std::shared_ptr<ProgressNotifier> start(const asio::any_io_executor& executor,
                                                   nlohmann::json token, Sink sink,
                                                   NotifierOptions options = {});

    void planned(std::size_t count) override;
    void sub_query_finished(std::size_t index, bool succeeded) override;

    // Sends what is queued and then nothing more; the answer may go out once this returns.
    asio::awaitable<void> finish();
    // Drops what is queued and sends nothing more (the call was cancelled: nobody waits for it).
    asio::awaitable<void> abandon();

    ProgressNotifier(const asio::any_io_executor& executor, nlohmann::json token, Sink sink,
                     NotifierOptions options);

private:
    struct Note {
        enum class Kind { Start, Planned, Finished, Heartbeat } kind = Kind::Start;
        std::size_t number = 0;  // Planned: the count; Finished: the sub-question
        bool succeeded = true;
    };

    static asio::awaitable<void> run(std::shared_ptr<ProgressNotifier> self);
    void push(Note note);
    asio::awaitable<void> end(bool drop);
    std::string render(const Note& note);

    asio::strand<asio::any_io_executor> strand_;
    asio::steady_timer timer_;
    // Signalled once when the loop has ended.
    asio::steady_timer ended_;
    nlohmann::json token_;
    Sink sink_;
    NotifierOptions options_;
    std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();

    // On the strand only.
    std::deque<Note> notes_;
    bool ending_ = false;
    bool done_ = false;
    std::uint64_t completed_ = 0;
    std::uint64_t steps_ = 0;  // plan and heartbeats since the last finished sub-question
    std::optional<std::size_t> total_;
};

}  // namespace veltrin
