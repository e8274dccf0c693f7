#pragma once

// The multi handles of a pool, each with its timer, and which one a transfer goes to.
//
// A multi handle takes at most a hundred transfers at once, and more handles are made as more transfers
// run. libcurl looks through the connections of a multi handle when a transfer starts (for one to reuse),
// when a connection closes (to take it out of its list) and when one returns to a full pool (for the
// oldest idle one): with every transfer in one handle, a burst of five thousand calls spent most of its
// CPU time in those searches, and the cost of a call grew with the number in flight. Bounded handles keep
// each search short, whatever the load.
//
// The first handles keep their connections for reuse, as many as the pool's share of the idle connections
// (1000 for the process, divided among the loops' pools): a transfer goes to the first of them with room.
// A transfer that finds them all full is one-shot: it goes to one of the other handles, opens a connection
// of its own without looking for one to reuse (plain http, which is never HTTP/2 here) and closes it at its
// end (CURLOPT_FRESH_CONNECT, CURLOPT_FORBID_REUSE). So no more connections stay idle than the pool may
// keep, without libcurl evicting them one search at a time.
//
// A handle that has run no transfer for the idle max age is closed with its pooled connections (libcurl
// closes a connection past CURLOPT_MAXAGE_CONN only when a new transfer looks at the pool), and made again
// when needed.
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

class MultiHandles {
public:
    using Clock = std::chrono::steady_clock;
    struct Handle {
        SocketSet::Member member;                     // member.multi is null while the handle is closed
        std::optional<Clock::time_point> deadline;    // when libcurl wants its timeout run
        std::size_t running = 0;                      // transfers in the handle
        std::size_t capacity = 0;                     // transfers it takes at once
        bool keeps = false;                           // its transfers' connections stay for reuse
        std::optional<Clock::time_point> idle_since;  // when its last transfer ended, while it has none
    };
    struct Place {
        std::size_t index = 0;
        bool one_shot = false;
    };

    // `idle_share` is how many idle connections the pool may keep.
    MultiHandles(SocketSet& sockets, std::size_t idle_share, std::chrono::seconds idle_max_age);
    ~MultiHandles();
    MultiHandles(const MultiHandles&) = delete;
    MultiHandles& operator=(const MultiHandles&) = delete;

    // Where the next transfer goes, its handle made if needed, counted as running there. nullopt when
    // libcurl cannot make a handle.
    std::optional<Place> place();
    // A transfer of handle `index` has left it.
    void left(std::size_t index);

    Handle& operator[](std::size_t index) { return *handles_[index]; }
    std::size_t size() const { return handles_.size(); }

    // Hands libcurl a ready socket.
    void act(const SocketSet::Ready& ready);
    // Runs the timeouts that are due; whether there were any.
    bool run_due_timeouts();
    // Closes the handles that have been idle for the idle max age.
    void close_idle();
    // When the loop must look again: the earliest libcurl timeout or idle close.
    std::optional<Clock::time_point> next_wake() const;

private:
    std::optional<std::size_t> take_slot(bool keeping);
    bool open(Handle& handle) const;
    void close(Handle& handle) const;
    static int on_timer(CURLM* multi, long timeout_ms, void* user);

    SocketSet& sockets_;
    const std::chrono::seconds idle_max_age_;
    const std::size_t keeping_;  // handles_[0, keeping_) keep their connections
    std::vector<std::unique_ptr<Handle>> handles_;
};

}  // namespace veltrin::detail
