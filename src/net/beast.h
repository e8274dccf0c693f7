#pragma once

// Beast aliases for the few files that speak HTTP on the wire (the server, the fuzz target, tests).

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "net/asio.h"

namespace veltrin {
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
}  // namespace veltrin
