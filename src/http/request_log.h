#pragma once

// The texts of the request log: which requests are logged quietly (DEBUG) and the two lines per request.

#include <string>
#include <string_view>

namespace veltrin::http {

// Health checks, polling and the busiest API paths log at DEBUG; everything else at INFO.
bool is_quiet_path(std::string_view method, std::string_view path);

// The request target with the value of every key= query parameter replaced by "***": keys travel in the
// query for "/sse" and "/http", and no key may reach a log line.
std::string redact_key_params(std::string_view target);

// "请求: GET /health"
std::string request_line(std::string_view method, std::string_view target);
// "响应: 200 OK 0.01s": the status, its reason phrase, seconds with two decimals.
std::string response_line(unsigned status, std::string_view reason, double seconds);

}  // namespace veltrin::http
