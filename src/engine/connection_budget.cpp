/*
 * Counts used places under one mutex and parks wake callbacks while none is free.
 */
#include "engine/connection_budget.h"

#include <algorithm>

#include "platform/process_setup.h"

namespace veltrin::detail {

std::shared_ptr<ConnectionBudget> ConnectionBudget::from_open_file_limit() {
    const std::uint64_t files = platform::open_file_limit();
    if (files == 0) return std::make_shared<ConnectionBudget>(0);
    const std::uint64_t reserve = 64 + files / 8;
    // With 1024 files the reserve is 192, leaving 277 places; the floor of 1 avoids unsigned
    // wraparound and a 0, which would mean no limit.
    const std::uint64_t places = files <= reserve + 3 ? 1 : (files - reserve) / 3;
    return std::make_shared<ConnectionBudget>(static_cast<std::size_t>(places));
}

bool ConnectionBudget::try_take() {
    std::lock_guard lock(mutex_);
    if (places_ != 0 && used_ >= places_) return false;
    ++used_;
    return true;
}

void ConnectionBudget::give_back() {
    std::vector<std::function<void()>> woken;
    {
        std::lock_guard lock(mutex_);
        if (used_ > 0) --used_;
        // Swapped out so the callbacks run unlocked: one calling when_free again would otherwise
        // deadlock.
        woken.swap(waiting_);
    }
    for (auto& wake : woken) wake();
}

void ConnectionBudget::when_free(std::function<void()> wake) {
    {
        std::lock_guard lock(mutex_);
        if (places_ != 0 && used_ >= places_) {
            waiting_.push_back(std::move(wake));
            return;
        }
    }
    // Nothing is reserved here, so try_take may still fail.
    wake();
}

}  // namespace veltrin::detail
