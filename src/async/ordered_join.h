#pragma once

// Waits for a set of concurrently running tasks and hands back their results in start order, whatever
// order they finish in. Hand-written rather than parallel_group, whose cancellation is not safe on a
// multi-threaded executor. Every task runs to its end even when nobody waits for the join any more.

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "async/awaitable.h"

namespace veltrin::async {

// T: a task's result. `failed` turns what went wrong into a result: the text of the exception a task
// ended with, or "task was never started" for a slot no task filled.
template <typename T>
class OrderedJoin {
public:
    using Task = asio::awaitable<T>;
    using Failure = std::function<T(const std::string& reason)>;

    // `count` slots; wait() completes once every slot has been filled. Completion runs on `executor`.
    OrderedJoin(const asio::any_io_executor& executor, std::size_t count, Failure failed)
        : state_(std::make_shared<State>(executor, count, std::move(failed))) {}

    // Starts `task` at once on `executor`; its result (or failed(reason) for an exception) fills slot
    // `index`.
    void spawn(const asio::any_io_executor& executor, std::size_t index, Task task) {
        start(state_, executor, index, std::move(task));
    }

    // As spawn for each (slot, task), handed to `executor` in one go: one cross-thread hand-over for the
    // lot instead of one per task.
    void spawn_all(const asio::any_io_executor& executor, std::vector<std::pair<std::size_t, Task>> tasks) {
        asio::post(executor, [state = state_, executor, tasks = std::move(tasks)]() mutable {
            for (auto& [index, task] : tasks) start(state, executor, index, std::move(task));
        });
    }

    // The results in slot order, once all tasks have ended. std::nullopt when the wait itself was cancelled
    // (the caller stopped waiting); the tasks still run to their end. Call once.
    asio::awaitable<std::optional<std::vector<T>>> wait() {
        auto state = state_;
        if (state->remaining.load(std::memory_order_acquire) != 0) {
            auto [ec] = co_await state->all_done.async_receive(asio::as_tuple(asio::use_awaitable));
            // Cancelled: the slots are still being written by the tasks, so leave them alone.
            if (ec) co_return std::nullopt;
        }
        std::vector<T> results;
        results.reserve(state->slots.size());
        for (auto& slot : state->slots) {
            results.push_back(slot ? std::move(*slot) : state->failed("task was never started"));
        }
        co_return results;
    }

private:
    struct State {
        State(const asio::any_io_executor& executor, std::size_t count, Failure on_failure)
            : slots(count), remaining(count), all_done(executor, 1), failed(std::move(on_failure)) {}

        std::vector<std::optional<T>> slots;
        std::atomic<std::size_t> remaining;
        asio::experimental::concurrent_channel<void(boost::system::error_code)> all_done;
        Failure failed;

        void fill(std::size_t index, T result) {
            slots[index].emplace(std::move(result));
            // The last task to finish wakes the waiter; acq_rel orders every slot write before the wake-up.
            if (remaining.fetch_sub(1, std::memory_order_acq_rel) == 1)
                all_done.try_send(boost::system::error_code{});
        }
    };

    static std::string describe(const std::exception_ptr& error) {
        try {
            std::rethrow_exception(error);
        } catch (const std::exception& e) {
            return e.what();
        } catch (...) {
            return "unknown exception";
        }
    }

    static void start(const std::shared_ptr<State>& state, const asio::any_io_executor& executor,
                      std::size_t index, Task task) {
        auto on_end = [state, index](const std::exception_ptr& error, T result) {
            state->fill(index, error ? state->failed(describe(error)) : std::move(result));
        };
        asio::co_spawn(executor, std::move(task), std::move(on_end));
    }

    std::shared_ptr<State> state_;
};

}  // namespace veltrin::async
