#pragma once

// The one loop that writes a buffer whole to a blocking descriptor (files, the log). The stdio server's
// write_all (mcp/stdio_stream.h) also waits out a non-blocking one and reports errors as SearchError.

#include <string_view>

namespace veltrin {

// Writes all of `bytes` to the blocking descriptor `fd`, going on after partial writes and EINTR. False
// on any other failure (errno says which); what was written by then stays written.
bool write_blocking(int fd, std::string_view bytes);

}  // namespace veltrin
