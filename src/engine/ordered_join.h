#pragma once

// Waits for a set of concurrently running tasks and hands back their results in start order, whatever
// order they finish in. Hand-written rather than parallel_group, whose cancellation is not safe on a
// multi-threaded executor. Every task runs to its end even when nobody waits for the join any more.

#include <boost/asio/any_io_executor.hpp>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/search_error.h"
#include "net/awaitable.h"

namespace veltrin::detail {

class OrderedJoin {
public:
    // `count` slots; wait() completes once every slot has been filled. Completion runs on `executor`.
    OrderedJoin(const asio::any_io_executor& executor, std::size_t count);

    using Task = asio::awaitable<Result<std::string>>;

    // Starts `task` at once on `executor`; its result fills slot `index`. A task that ends with an
    // exception fills it with SearchError::Network "任务执行失败: {reason}" / "请重试".
    void spawn(const asio::any_io_executor& executor, std::size_t index, Task task);

    // As spawn for each (slot, task), handed to `executor` in one go: one cross-thread hand-over for the
    // lot instead of one per task.
    void spawn_all(const asio::any_io_executor& executor, std::vector<std::pair<std::size_t, Task>> tasks);

    // The results in slot order, once all tasks have ended. std::nullopt when the wait itself was cancelled
    // (the caller stopped waiting); the tasks still run to their end. Call once.
    asio::awaitable<std::optional<std::vector<Result<std::string>>>> wait();

    struct State;

private:
    std::shared_ptr<State> state_;
};

}  // namespace veltrin::detail
