#pragma once

// How many transfers the connection pools of a process may run at once, so that they never run out of
// descriptors: a transfer takes a place before it reaches libcurl and gives it back when it ends, and one
// that finds no place waits in its pool instead of failing with "Couldn't connect". The pools of all the
// runtime's loops share one budget (ClientOptions::connections), so that one loop may use what the others
// do not.
//
// A place stands for a connection: an HTTP/2 transfer that shares a connection still takes one, which only
// matters when the open-file limit is very low.

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace veltrin::detail {

class ConnectionBudget {
public:
    // From the open-file limit: a connection is one descriptor, plus two for a resolver thread's socket pair
    // while a host name is resolved, and the rest of the process (runtime, standard streams, the HTTP
    // service and its connections) keeps a reserve. No limit when the process has none.
    static std::shared_ptr<ConnectionBudget> from_open_file_limit();
    // `places` transfers at once; 0: no limit.
    explicit ConnectionBudget(std::size_t places) : places_(places) {}

    // Any thread. Takes a place; false when none is left.
    bool try_take();
    // Any thread. Gives a place back, and calls every waiting `wake` (see when_free) on this thread.
    void give_back();
    // Any thread. Calls `wake` once a place may be free: at once when one is, otherwise when one is given
    // back. It is called once; a caller that still finds none asks again.
    void when_free(std::function<void()> wake);

    std::size_t places() const { return places_; }

private:
    const std::size_t places_;
    std::mutex mutex_;
    std::size_t used_ = 0;                        // guarded by mutex_
    std::vector<std::function<void()>> waiting_;  // guarded by mutex_
};

}  // namespace veltrin::detail
