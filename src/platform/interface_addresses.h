#pragma once

// The addresses this machine's network interfaces hold right now.

#include <string>
#include <vector>

namespace veltrin::platform {

// Every IPv4 and IPv6 address of every interface (loopback included), in the usual text form ("10.0.0.5",
// "fe80::1"; no zone). Empty when the system cannot list them. Asks the kernel on every call.
std::vector<std::string> interface_addresses();

}  // namespace veltrin::platform
