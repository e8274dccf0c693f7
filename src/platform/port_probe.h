#pragma once

// Whether a TCP port can be listened on right now.

#include <cstdint>
#include <string>

namespace veltrin::platform {

// Resolves "{host}:{port}" and, for each address, tries to bind a TCP socket and listen (backlog 128),
// closing it at once. True at the first address that works. The socket allows reuse of an address
// still in TIME_WAIT, as the server's own listener does, so a server restarted right after a stop is
// not taken for a port held by another program.
bool can_listen(const std::string& host, std::uint16_t port);

}  // namespace veltrin::platform
