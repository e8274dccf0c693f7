/*
 * One thread drains a mutex-guarded queue, unlocking around each job so submit() need not wait for
 * a running one.
 */
#include "async/blocking_worker.h"

namespace veltrin::async {

// thread_ is declared last, so the members loop() uses already exist.
BlockingWorker::BlockingWorker() : thread_([this] { loop(); }) {}

BlockingWorker::~BlockingWorker() {
    std::deque<std::function<void()>> dropped;
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        // Swapped out so that the jobs' captures are destroyed after unlocking.
        dropped.swap(jobs_);
        ready_.notify_one();
    }
    thread_.join();
}

void BlockingWorker::submit(std::function<void()> job) {
    std::lock_guard lock(mutex_);
    jobs_.push_back(std::move(job));
    ready_.notify_one();
}

void BlockingWorker::loop() {
    std::unique_lock lock(mutex_);
    for (;;) {
        ready_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
        if (stopping_) return;
        std::function<void()> job = std::move(jobs_.front());
        jobs_.pop_front();
        lock.unlock();
        job();
        // Destroys the captures before relocking, so their destructors never run under mutex_.
        job = nullptr;
        lock.lock();
    }
}

}  // namespace veltrin::async
