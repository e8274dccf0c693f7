#pragma once

// The one place that names the Asio namespace for code that needs the whole runtime (client, transports,
// servers): it is expensive to compile, so keep it out of core and util and out of widely included
// headers. The aliases avoid our own folder namespaces (veltrin::net is the HTTP toolkit).

#include <boost/asio.hpp>

namespace veltrin {
namespace asio = boost::asio;
}  // namespace veltrin
