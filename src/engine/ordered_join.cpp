/*
 * Runs a set of coroutines side by side and gathers their results in one vector ordered by slot
 * index. Each task's completion handler shares ownership of the state, so the slots outlive the
 * join object while tasks still run. Each completion fills a slot and counts down an atomic, and
 * the one that reaches zero sends the message that wait() receives.
 */
#include "engine/ordered_join.h"

#include <atomic>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <exception>
#include <optional>

#include "net/asio.h"

namespace veltrin::detail {

struct OrderedJoin::State {
    // Capacity 1 lets the last fill() leave its message in the channel when it comes between
    // wait()'s check and its receive, so the wake-up is not lost.
    State(const asio::any_io_executor& executor, std::size_t count)
        : slots(count), remaining(count), all_done(executor, 1) {}

    std::vector<std::optional<Result<std::string>>> slots;
    std::atomic<std::size_t> remaining;
    asio::experimental::concurrent_channel<void(boost::system::error_code)> all_done;

    void fill(std::size_t index, Result<std::string> result) {
        // Needs no lock as long as each index is below the count and used once: tasks then write
        // different elements of a vector that never grows. With three slots, remaining goes 3, 2,
        // 1, 0, and the fill that sees 1 sends the message.
        slots[index].emplace(std::move(result));
        // The last task to finish wakes the waiter; acq_rel orders every slot write before the wake-up.
        if (remaining.fetch_sub(1, std::memory_order_acq_rel) == 1)
            all_done.try_send(boost::system::error_code{});
    }
};

namespace {

std::string describe(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown exception";
    }
}

void start(const std::shared_ptr<OrderedJoin::State>& state, const asio::any_io_executor& executor,
           std::size_t index, OrderedJoin::Task task) {
    auto on_end = [state, index](const std::exception_ptr& error, Result<std::string> result) {
        if (error) {
            state->fill(index,
                        tl::unexpected(SearchError::network("任务执行失败: " + describe(error), "请重试")));
        } else {
            state->fill(index, std::move(result));
        }
    };
    asio::co_spawn(executor, std::move(task), std::move(on_end));
}

}  // namespace

OrderedJoin::OrderedJoin(const asio::any_io_executor& executor, std::size_t count)
    : state_(std::make_shared<State>(executor, count)) {}

void OrderedJoin::spawn(const asio::any_io_executor& executor, std::size_t index, Task task) {
    start(state_, executor, index, std::move(task));
}

void OrderedJoin::spawn_all(const asio::any_io_executor& executor,
                            std::vector<std::pair<std::size_t, Task>> tasks) {
    // Captures the state rather than this, so the join may be destroyed before the posted function
    // runs.
    asio::post(executor, [state = state_, executor, tasks = std::move(tasks)]() mutable {
        for (auto& [index, task] : tasks) start(state, executor, index, std::move(task));
    });
}

asio::awaitable<std::optional<std::vector<Result<std::string>>>> OrderedJoin::wait() {
    auto state = state_;
    // With zero slots no fill() ever sends a message, so this check is also what lets an empty
    // join return at once.
    if (state->remaining.load(std::memory_order_acquire) != 0) {
        auto [ec] = co_await state->all_done.async_receive(asio::as_tuple(asio::use_awaitable));
        // Cancelled: the slots are still being written by the tasks, so leave them alone.
        if (ec) co_return std::nullopt;
    }
    std::vector<Result<std::string>> results;
    results.reserve(state->slots.size());
    for (auto& slot : state->slots) {
        if (slot) {
            results.push_back(std::move(*slot));
        } else {
            results.emplace_back(
                tl::unexpected(SearchError::network("任务执行失败: task was never started", "请重试")));
        }
    }
    co_return results;
}

}  // namespace veltrin::detail
