#pragma once

// Progress of a multi-dimensional search, sent to the caller's bounded channel.

#include <string>

namespace veltrin {

struct ProgressEvent {
    std::string event;  // "split_complete" or "progress"
    std::string data;   // one compact JSON object, keys in ascending byte order
};

// ProgressSender: the sending end of the caller's bounded channel (defined with the channel type).

}  // namespace veltrin
