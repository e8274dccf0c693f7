#pragma once

// The coroutine type, and the one place that names the Asio namespace (`asio`) for every layer from here
// up. Light: include this rather than net/asio.h in code that only defines or awaits coroutines. The alias
// avoids our own folder namespaces (veltrin::net is the HTTP toolkit, veltrin::async these primitives).

#include <boost/asio/awaitable.hpp>

namespace veltrin {
namespace asio = boost::asio;
}  // namespace veltrin
