/*
 * Reports a running search through one coroutine, run(), which renders queued notes and hands them
 * to the sink one at a time. The listener calls only post notes to the strand, where the queue,
 * flags and counters are used, so they need no lock. timer_ serves both as the heartbeat clock and
 * as the wake-up for new notes, and ended_ tells a waiting end() that the loop is over. An owner
 * creates the object with start() and awaits finish() or abandon() before answering.
 */
#include "mcp/progress_notifier.h"

#include <fmt/format.h>

#include <exception>
#include <utility>

#include "util/json_text.h"
#include "util/log.h"

namespace veltrin {

std::optional<nlohmann::json> progress_token(const std::optional<nlohmann::json>& params) {
    // Params may be any JSON value, so each level is checked to be an object before it is
    // searched; an array or a string simply yields no token.
    if (!params || !params->is_object()) return std::nullopt;
    auto meta = params->find("_meta");
    if (meta == params->end() || !meta->is_object()) return std::nullopt;
    auto token = meta->find("progressToken");
    if (token == meta->end()) return std::nullopt;
    if (token->is_number()) return *token;
    if (token->is_string() && token->get_ref<const std::string&>().size() <= MAX_PROGRESS_TOKEN_BYTES)
        return *token;
    return std::nullopt;
}

std::string progress_notification(const nlohmann::json& token, double progress,
                                  std::optional<std::size_t> total, const std::string& message) {
    nlohmann::json params = {{"message", message}, {"progressToken", token}};
    const double whole = static_cast<double>(static_cast<std::uint64_t>(progress));
    if (progress >= 0 && whole == progress) {
        params["progress"] = static_cast<std::uint64_t>(progress);
    } else {
        params["progress"] = progress;
    }
    // The total is left out until a plan has set it, so the opening notification carries none.
    if (total) params["total"] = *total;
    const nlohmann::json notification = {
        {"jsonrpc", "2.0"}, {"method", "notifications/progress"}, {"params", std::move(params)}};
    return json_text::compact(notification);
}

// strand_ is declared before the two timers because both are built on it, which makes their waits
// complete on the strand. ended_ is set to the latest possible time, so in practice only cancel()
// ends a wait on it.
ProgressNotifier::ProgressNotifier(const asio::any_io_executor& executor, nlohmann::json token, Sink sink,
                                   NotifierOptions options)
    : strand_(asio::make_strand(executor)),
      timer_(strand_),
      ended_(strand_, asio::steady_timer::time_point::max()),
      token_(std::move(token)),
      sink_(std::move(sink)),
      options_(options) {
    // Never spin, whatever a caller passes.
    options_.heartbeat =
        std::max<std::chrono::steady_clock::duration>(options_.heartbeat, std::chrono::milliseconds(1));
}

std::shared_ptr<ProgressNotifier> ProgressNotifier::start(const asio::any_io_executor& executor,
                                                          nlohmann::json token, Sink sink,
                                                          NotifierOptions options) {
    auto notifier = std::make_shared<ProgressNotifier>(executor, std::move(token), std::move(sink), options);
    // Queued directly rather than through push(): the loop is not spawned yet and nobody else
    // holds the notifier. run() receives its own shared_ptr, so the object lives until the loop
    // ends even if the caller lets go.
    notifier->notes_.push_back(Note{Note::Kind::Start});
    asio::co_spawn(notifier->strand_, run(notifier), [](const std::exception_ptr& failure) {
        if (failure) log::task_failure("进度通知任务", failure);
    });
    return notifier;
}

void ProgressNotifier::push(Note note) {
    // Posting lets the search report from whatever thread it runs on without waiting for the sink.
    // The posted handler holds a shared_ptr, so the notifier outlives it.
    asio::post(strand_, [self = shared_from_this(), note] {
        if (self->ending_ || self->done_) return;
        self->notes_.push_back(note);
        // Wakes run() if it is waiting for the heartbeat. If it is busy sending, the cancel does
        // nothing and the loop finds the note when it looks at the queue again.
        self->timer_.cancel();
    });
}

void ProgressNotifier::planned(std::size_t count) { push(Note{Note::Kind::Planned, count}); }

void ProgressNotifier::sub_query_finished(std::size_t index, bool succeeded) {
    push(Note{Note::Kind::Finished, index, succeeded});
}

// Changes the counters as well as composing the text, so it must run exactly once per note, in the
// order of sending.
std::string ProgressNotifier::render(const Note& note) {
    std::string message;
    switch (note.kind) {
        case Note::Kind::Start:
            message = "开始搜索";
            break;
        case Note::Kind::Planned:
            total_ = note.number;
            ++steps_;
            message = fmt::format("已拆分为 {} 个子问题", note.number);
            break;
        case Note::Kind::Finished:
            ++completed_;
            // Resetting the steps keeps progress rising: the fraction reached so far is below 1,
            // and completed_ has just gone up by a whole 1.
            steps_ = 0;
            message = note.succeeded ? fmt::format("子查询 {} 完成", note.number)
                                     : fmt::format("子查询 {} 失败", note.number);
            break;
        case Note::Kind::Heartbeat: {
            ++steps_;
            const auto elapsed = std::chrono::steady_clock::now() - started_;
            message = fmt::format("搜索中，已用时 {} 秒",
                                  std::chrono::duration_cast<std::chrono::seconds>(elapsed).count());
            break;
        }
    }
    // For a plan of 3: the start gives 0, the plan 1/2, a heartbeat 2/3, the first finished
    // sub-question 1, the next heartbeat 1 + 1/2, and the second finished one 2.
    const double steps = static_cast<double>(steps_);
    const double progress = static_cast<double>(completed_) + steps / (steps + 1.0);
    return progress_notification(token_, progress, total_, message);
}

asio::awaitable<void> ProgressNotifier::run(std::shared_ptr<ProgressNotifier> self) {
    auto last = std::chrono::steady_clock::now();
    for (;;) {
        bool reading = true;
        while (!self->notes_.empty() && reading) {
            const Note note = self->notes_.front();
            self->notes_.pop_front();
            auto sending = self->sink_(self->render(note));
            reading = co_await std::move(sending);
            // Silence is counted from the end of a send, so time spent waiting for a slow sink
            // does not bring on a heartbeat.
            last = std::chrono::steady_clock::now();
        }
        // Nobody reads any more, or the answer is about to go out: nothing more is sent.
        if (!reading || self->ending_) break;
        // There is no suspension between finding the queue empty and starting this wait, so a note
        // posted to the strand cannot slip in between and lose its wake-up.
        self->timer_.expires_at(last + self->options_.heartbeat);
        auto [ec] = co_await self->timer_.async_wait(asio::as_tuple(asio::use_awaitable));
        // A cancelled wait means a note arrived or the end was asked for; only silence makes a heartbeat.
        if (!ec && !self->ending_ && self->notes_.empty())
            self->notes_.push_back(Note{Note::Kind::Heartbeat});
    }
    self->notes_.clear();
    // Set before the cancel, so an end() that arrives later sees the flag and returns instead of
    // waiting for a signal already given.
    self->done_ = true;
    self->ended_.cancel();
}

asio::awaitable<void> ProgressNotifier::end(bool drop) {
    auto self = shared_from_this();
    auto on_strand = [](std::shared_ptr<ProgressNotifier> notifier,
                        bool drop_notes) -> asio::awaitable<void> {
        // From here on push() ignores new notes. Those already queued are still sent, since run()
        // tests ending_ only after emptying the queue, unless drop_notes clears them. A send
        // already under way is waited for in both cases.
        notifier->ending_ = true;
        if (drop_notes) notifier->notes_.clear();
        notifier->timer_.cancel();
        if (notifier->done_) co_return;
        // The loop cancels this wait as it ends (both run on the strand, so the wake-up cannot be missed).
        co_await notifier->ended_.async_wait(asio::as_tuple(asio::use_awaitable));
    };
    auto ending = asio::co_spawn(strand_, on_strand(std::move(self), drop), asio::use_awaitable);
    co_await std::move(ending);
}

asio::awaitable<void> ProgressNotifier::finish() {
    auto ending = end(false);
    co_await std::move(ending);
}

asio::awaitable<void> ProgressNotifier::abandon() {
    auto ending = end(true);
    co_await std::move(ending);
}

}  // namespace veltrin
