// The worker thread that takes blocking file work off the loops serving connections.

#include "async/blocking_worker.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace veltrin::async {
namespace {

using namespace std::chrono_literals;

TEST(BlockingWorker, RunsOnItsOwnThreadAndResumesTheCallerOnItsLoop) {
    // The loop first, so that the worker (declared after it) is joined before the loop goes.
    asio::io_context context;
    BlockingWorker worker;
    std::thread::id loop_thread;
    std::thread::id job_thread;
    std::thread::id resumed_on;
    auto task = [&]() -> asio::awaitable<std::string> {
        loop_thread = std::this_thread::get_id();
        auto pending = worker.run([&] {
            job_thread = std::this_thread::get_id();
            return std::string("read");
        });
        std::string value = co_await std::move(pending);
        resumed_on = std::this_thread::get_id();
        co_return value;
    };
    auto result = asio::co_spawn(context, task(), asio::use_future);
    context.run();  // returns only once the task is done: the job kept the loop from running out of work
    EXPECT_EQ(result.get(), "read");
    EXPECT_NE(job_thread, loop_thread);
    EXPECT_EQ(resumed_on, loop_thread);
}

TEST(BlockingWorker, AnExceptionReachesTheCaller) {
    asio::io_context context;
    BlockingWorker worker;
    auto task = [&]() -> asio::awaitable<std::string> {
        try {
            auto pending = worker.run([]() -> int { throw std::runtime_error("disk gone"); });
            co_await std::move(pending);
        } catch (const std::runtime_error& e) {
            co_return e.what();
        }
        co_return "no exception";
    };
    auto result = asio::co_spawn(context, task(), asio::use_future);
    context.run();
    EXPECT_EQ(result.get(), "disk gone");
}

// The point of the worker: while a job blocks, the loop that awaits it serves other work. With one thread
// on the loop, the job below can only end because another task on that same loop opened its gate.
TEST(BlockingWorker, TheLoopServesOtherWorkWhileAJobBlocks) {
    asio::io_context context;
    BlockingWorker worker;
    std::promise<void> gate;
    auto opened = gate.get_future();
    auto blocked = [&]() -> asio::awaitable<bool> {
        auto pending = worker.run([&] { return opened.wait_for(10s) == std::future_status::ready; });
        const bool was_opened = co_await std::move(pending);
        co_return was_opened;
    };
    auto opener = [&]() -> asio::awaitable<void> {
        gate.set_value();
        co_return;
    };
    auto first = asio::co_spawn(context, blocked(), asio::use_future);
    auto second = asio::co_spawn(context, opener(), asio::use_future);
    context.run();
    second.get();
    EXPECT_TRUE(first.get());
}

// A spawned coroutine takes its parameters by value (pointers here), not through a lambda's captures.
asio::awaitable<int> record(BlockingWorker* worker, std::vector<int>* order, int i) {
    auto pending = worker->run([order, i] {
        order->push_back(i);
        return i;
    });
    const int value = co_await std::move(pending);
    co_return value;
}

TEST(BlockingWorker, JobsRunOneAtATimeInOrder) {
    asio::io_context context;
    BlockingWorker worker;
    std::vector<int> order;  // touched by the worker's thread only, one job at a time
    std::vector<std::future<int>> done;
    for (int i = 0; i < 20; ++i)
        done.push_back(asio::co_spawn(context, record(&worker, &order, i), asio::use_future));
    context.run();
    for (int i = 0; i < 20; ++i) EXPECT_EQ(done[static_cast<std::size_t>(i)].get(), i);
    std::vector<int> expected(20);
    for (int i = 0; i < 20; ++i) expected[static_cast<std::size_t>(i)] = i;
    EXPECT_EQ(order, expected);
}

}  // namespace
}  // namespace veltrin::async
