#pragma once

// The texts of the request log: which requests are logged quietly (DEBUG) and the two lines per request.

#include <string>
#include <string_view>

namespace veltrin::http {

// Health checks, polling and the busiest API paths log at DEBUG; everything else at INFO.
bool is_quiet_path(std::string_view method, std::string_view path);

// The request target with the value of every query parameter named key (after decoding the name)
// replaced by "***", and of every one named session cut to its first eight characters: keys travel in the
// query for "/sse" and "/http", a session id is the credential of "/mcp", and neither may reach a log line.
std::string redact_secret_params(std::string_view target);

// "请求: GET /health", the target redacted as above and cut short (it comes from the client).
std::string request_line(std::string_view method, std::string_view target);
// "响应: 200 OK 0.01s": the status, its reason phrase, seconds with two decimals.
std::string response_line(unsigned status, std::string_view reason, double seconds);

}  // namespace veltrin::http
