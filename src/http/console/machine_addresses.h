#pragma once

// This machine's interface addresses, for the console's Host rule.

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace veltrin::http {

// Lists the addresses once, and again when asked about one it does not hold (an address gained since, by
// a new lease or an interface brought up), at most once per REFRESH_INTERVAL so that requests naming
// foreign addresses cannot make every request ask the kernel. Safe to share between threads.
class MachineAddresses {
public:
    using Clock = std::chrono::steady_clock;
    using Lister = std::function<std::vector<std::string>()>;
    static constexpr Clock::duration REFRESH_INTERVAL = std::chrono::seconds(1);

    // `list` gives the addresses in canonical_ip form (platform::interface_addresses by default).
    explicit MachineAddresses(Lister list = {}, std::function<Clock::time_point()> now = Clock::now);

    // Whether `address` (canonical_ip form) is one of them.
    bool holds(std::string_view address);

private:
    Lister list_;
    std::function<Clock::time_point()> now_;
    std::mutex mutex_;
    std::vector<std::string> addresses_;
    Clock::time_point listed_at_;
};

}  // namespace veltrin::http
