#pragma once

// The coroutine type of handlers and layers, and the namespace aliases. Light: include this rather than
// net/asio.h in code that only defines or awaits coroutines.

#include <boost/asio/awaitable.hpp>

namespace veltrin {
namespace asio = boost::asio;
}  // namespace veltrin
