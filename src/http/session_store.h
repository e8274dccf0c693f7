#pragma once

// The MCP sessions of the SSE transport. Created empty with the server; the SSE transport owns what a
// session holds and how the store is searched and cleaned.

namespace veltrin::http {

class SessionStore {};

}  // namespace veltrin::http
