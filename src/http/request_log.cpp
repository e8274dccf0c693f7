#include "http/request_log.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "net/url.h"
#include "util/log_clip.h"

namespace veltrin::http {

bool is_quiet_path(std::string_view method, std::string_view path) {
    // A scraper polls /metrics as a health checker polls /health.
    constexpr std::array<std::string_view, 8> QUIET = {
        "/", "/mcp", "/sse", "/health", "/favicon.ico", "/api/defaults", "/api/search", "/metrics"};
    if (std::find(QUIET.begin(), QUIET.end(), path) != QUIET.end()) return true;
    if (path == "/api/config" && method == "GET") return true;
    return path.starts_with("/static/");
}

std::string redact_secret_params(std::string_view target) {
    const auto question = target.find('?');
    if (question == std::string_view::npos) return std::string(target);
    std::string out(target.substr(0, question + 1));
    std::string_view query = target.substr(question + 1);
    for (bool first = true;; first = false) {
        const auto amp = query.find('&');
        const std::string_view piece = query.substr(0, amp);
        if (!first) out += '&';
        const auto equals = piece.find('=');
        // Judged by the decoded name, so that "%6Bey=" hides its value as "key=" does.
        const std::string name = equals == std::string_view::npos
                                     ? std::string()
                                     : net::percent_decode(piece.substr(0, equals), true);
        if (name == "key") {
            out += piece.substr(0, equals);
            out += "=***";
        } else if (name == "session") {
            out += piece.substr(0, equals + 1);
            out += session_id_for_log(piece.substr(equals + 1));
        } else {
            out += piece;
        }
        if (amp == std::string_view::npos) break;
        query.remove_prefix(amp + 1);
    }
    return out;
}

std::string request_line(std::string_view method, std::string_view target) {
    return fmt::format("请求: {} {}", clip_for_log(method), clip_for_log(redact_secret_params(target)));
}

std::string response_line(unsigned status, std::string_view reason, double seconds) {
    return fmt::format("响应: {} {} {:.2f}s", status, reason, seconds);
}

}  // namespace veltrin::http
