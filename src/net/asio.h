#pragma once

// The one place that names the Asio and Beast namespaces. Include it only from files that really
// need the runtime (client, transports, servers): it is expensive to compile. Keep it out of core and util.

#include <boost/asio.hpp>

namespace veltrin {
namespace net = boost::asio;
}  // namespace veltrin
