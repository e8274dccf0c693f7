#pragma once

// The multi handles of a pool (its shards), each with its timer and its share of the connections. libcurl
// looks through every connection to a host when it starts or ends a transfer, which made a fan-out of a
// thousand requests spend a quarter of its curl work in that search; split over several handles, each
// search is shorter.
//
// Used on the pool's loop only.

#include <curl/curl.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <vector>

#include "engine/curl_sockets.h"

namespace veltrin::detail {

struct TransferState;

class MultiHandles {
public:
    using Clock = std::chrono::steady_clock;
    struct Handle {
        SocketSet::Member member;                   // member.multi is null once the handle is gone
        std::optional<Clock::time_point> deadline;  // when libcurl wants its timeout run
        std::size_t running = 0;                    // transfers in the handle
    };

    // `max_connections` is what the pool may hold open at once (0: no limit); `pools` how many pools share
    // the 1000 idle connections.
    MultiHandles(SocketSet& sockets, long max_connections, std::size_t pools);
    ~MultiHandles();
    MultiHandles(const MultiHandles&) = delete;
    MultiHandles& operator=(const MultiHandles&) = delete;

    // Makes the handles; false when libcurl cannot.
    bool create();

    // The handle a transfer goes to.
    std::size_t pick(const TransferState& state) const;
    Handle& operator[](std::size_t index) { return *handles_[index]; }
    std::size_t size() const { return handles_.size(); }

    // Hands libcurl a ready socket.
    void act(const SocketSet::Ready& ready);
    // Runs the timeouts that are due; whether there were any.
    bool run_due_timeouts();
    // The earliest timeout libcurl asked for.
    std::optional<Clock::time_point> earliest_deadline() const;
    // Closes every handle with its pooled connections and makes it again (all of them idle).
    void remake();

private:
    bool setup(Handle& handle) const;
    static int on_timer(CURLM* multi, long timeout_ms, void* user);

    SocketSet& sockets_;
    long max_connections_;
    std::size_t pools_;
    std::vector<std::unique_ptr<Handle>> handles_;  // fixed in number once created
};

}  // namespace veltrin::detail
