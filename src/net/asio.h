#pragma once

// The whole of Asio, for code that needs the runtime itself (client, transports, servers): it is expensive
// to compile, so keep it out of core and util and out of widely included headers.

#include <boost/asio.hpp>

#include "async/awaitable.h"
