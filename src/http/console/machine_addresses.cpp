/*
 * Answers from a cached address list and refreshes it on a miss, under the same lock, so
 * simultaneous misses share one new listing.
 */
#include "http/console/machine_addresses.h"

#include <algorithm>

#include "platform/interface_addresses.h"

namespace veltrin::http {

MachineAddresses::MachineAddresses(Lister list, std::function<Clock::time_point()> now)
    : list_(list ? std::move(list) : Lister(platform::interface_addresses)), now_(std::move(now)) {
    addresses_ = list_();
    listed_at_ = now_();
}

bool MachineAddresses::holds(std::string_view address) {
    std::lock_guard lock(mutex_);
    auto known = [&] { return std::find(addresses_.begin(), addresses_.end(), address) != addresses_.end(); };
    if (known()) return true;
    const auto now = now_();
    // A miss 400 ms after the last listing is answered from the cache; from 1,000 ms on, the list
    // is fetched again.
    if (now - listed_at_ < REFRESH_INTERVAL) return false;
    addresses_ = list_();
    listed_at_ = now;
    return known();
}

}  // namespace veltrin::http
