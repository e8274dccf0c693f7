#pragma once

// Which origins may read the server's answers from a browser page, decided once from AI_CORS_ORIGINS.

#include <optional>
#include <string>
#include <vector>

namespace veltrin::http {

struct CorsOrigins {
    bool any = false;                  // Access-Control-Allow-Origin "*"
    std::vector<std::string> origins;  // exact, case-sensitive matches; empty: no origin at all
};

// The decision for a value of AI_CORS_ORIGINS (nullopt: unset or not UTF-8), with its one log line:
//  - unset: INFO "未设置 AI_CORS_ORIGINS，仅允许本地访问"; http://localhost and http://127.0.0.1.
//  - "any" in any letter case: WARN "CORS 允许所有域名（仅用于开发环境）"; any origin.
//  - otherwise the comma-separated pieces, trimmed, that are valid header values (empty ones included):
//    INFO "CORS 限制域名: [\"a\", \"b\"]"; none valid: ERROR "CORS 配置为空，拒绝所有跨域请求".
//  - a list holding "*" means any origin (the same WARN line): "*" is no origin a browser sends, and
//    the user plainly asked for every origin.
CorsOrigins decide_cors_origins(const std::optional<std::string>& value);

// decide_cors_origins of the environment's AI_CORS_ORIGINS.
CorsOrigins cors_origins_from_environment();

}  // namespace veltrin::http
