#pragma once

// Progress of a multi-dimensional search, delivered through a bounded event channel (async/channel.h) that
// the caller creates.
//
// Contract (the HTTP transports rely on it):
//  - make_progress_channel(capacity) gives one ProgressSender and one ProgressReceiver.
//  - Hand the sender to search_with_progress() by move and keep no copy of it. The engine copies it (one copy
//    per sub-query task) and drops every copy when the search and its tasks end; once the last copy is gone
//    the channel is finished: receive() returns the events still buffered, then std::nullopt.
//  - A send waits while the channel is full (a slow reader slows the search down, no event is lost).
//  - Dropping (or close()-ing) the receiver makes every waiting and later send fail at once; the engine
//    ignores such failures and the search goes on.
// Both ends may be used from any thread; completions run on the awaiting coroutine's executor.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "async/channel.h"

namespace veltrin {

struct ProgressEvent {
    std::string event;  // "split_complete" or "progress"
    std::string data;   // one compact JSON object, keys in ascending byte order

    friend bool operator==(const ProgressEvent&, const ProgressEvent&) = default;
};

using ProgressSender = async::EventSender<ProgressEvent>;
using ProgressReceiver = async::EventReceiver<ProgressEvent>;
using ProgressChannel = async::EventChannel<ProgressEvent>;

// A bounded channel of `capacity` buffered events (0 means a send waits for a receive).
inline ProgressChannel make_progress_channel(std::size_t capacity) {
    return async::make_event_channel<ProgressEvent>(capacity);
}

// The two events of a multi-dimensional search, data written as compact JSON with sorted keys.
ProgressEvent split_complete_event(std::size_t count, std::uint64_t duration_ms,
                                   const std::vector<std::string>& sub_queries);
ProgressEvent progress_event(std::uint64_t completed, std::uint64_t elapsed_ms, std::uint64_t failed,
                             std::uint64_t total);

namespace detail {
// completed / total × 100 in double precision, limited to the u32 range and truncated; 0 when total is 0.
std::uint32_t progress_percentage(std::uint64_t completed, std::uint64_t total);
}  // namespace detail

}  // namespace veltrin
