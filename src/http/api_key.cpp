/*
 * Decides whether a request may proceed by its API key. classify_key_path() sorts the path into a
 * class, and judge_api_key() takes that class with the header, the query and the expected key and
 * returns a verdict with a log level and text. No state is kept between calls.
 */
#include "http/api_key.h"

#include <algorithm>
#include <array>

namespace veltrin::http {
namespace {

constexpr std::array<std::string_view, 5> EXEMPT_EXACT = {"/", "/login", "/health", "/favicon.ico", "/mcp"};
constexpr std::array<std::string_view, 7> EXEMPT_PREFIXES = {
    "/static/", "/api/auth/", "/api/config", "/api/defaults", "/api/test", "/api/restart", "/.well-known/"};

// Visible ASCII and tabs: the header values that read as text.
bool is_visible_ascii(std::string_view value) {
    return std::all_of(value.begin(), value.end(),
                       [](char c) { return (c >= 0x20 && c <= 0x7E) || c == '\t'; });
}

std::string_view without_bearer(std::string_view value) {
    constexpr std::string_view BEARER = "Bearer ";
    // The prefix is matched case-sensitively and is optional: "Bearer abc" and plain "abc" both
    // yield "abc".
    if (value.starts_with(BEARER)) value.remove_prefix(BEARER.size());
    return value;
}

// The value of the first "key=" piece of the query, as written.
std::optional<std::string_view> query_key(std::string_view query) {
    for (;;) {
        const auto amp = query.find('&');
        const std::string_view piece = query.substr(0, amp);
        // Only a whole name at the start of a piece counts, and the first one wins:
        // "mykey=1&key=x&key=y" gives "x". Nothing is percent-decoded.
        if (piece.starts_with("key=")) return piece.substr(4);
        if (amp == std::string_view::npos) return std::nullopt;
        query.remove_prefix(amp + 1);
    }
}

KeyVerdict passed(std::string message = {}) {
    return KeyVerdict{true, log::Level::Debug, std::move(message)};
}
KeyVerdict refused(std::string message) { return KeyVerdict{false, log::Level::Warn, std::move(message)}; }

}  // namespace

KeyPathClass classify_key_path(std::string_view path) {
    if (path.empty()) path = "/";
    // These match the whole path only, so "/login/x" falls through to General.
    if (std::find(EXEMPT_EXACT.begin(), EXEMPT_EXACT.end(), path) != EXEMPT_EXACT.end()) {
        return KeyPathClass::Exempt;
    }
    for (const std::string_view prefix : EXEMPT_PREFIXES) {
        if (path.starts_with(prefix)) return KeyPathClass::Exempt;
    }
    if (path == "/sse") return KeyPathClass::Sse;
    if (path == "/http") return KeyPathClass::McpHttp;
    return KeyPathClass::General;
}

KeyVerdict judge_api_key(KeyPathClass path_class, std::optional<std::string_view> authorization,
                         std::optional<std::string_view> query, std::string_view expected) {
    // A header with other bytes is treated as absent: General then refuses it as missing, while
    // the other two classes go on to the query.
    const bool usable_header = authorization && is_visible_ascii(*authorization);
    switch (path_class) {
        case KeyPathClass::Exempt:
            return passed();
        case KeyPathClass::General:
            if (!usable_header) return refused("认证失败: 缺少 Authorization header");
            if (constant_time_equal(without_bearer(*authorization), expected)) return passed();
            return refused("认证失败: API key 不匹配");
        case KeyPathClass::Sse:
        case KeyPathClass::McpHttp:
            // Both classes share the steps below and differ only in the message prefix.
            break;
    }
    const std::string prefix = path_class == KeyPathClass::Sse ? "SSE" : "MCP HTTP";
    // A usable header settles the matter: if its key is wrong, a right key in the query is not
    // looked at.
    if (usable_header) {
        if (constant_time_equal(without_bearer(*authorization), expected)) {
            return passed(prefix + " 认证成功 (Authorization header)");
        }
        return refused(prefix + " 认证失败: Authorization header 中的 API key 不匹配");
    }
    if (query) {
        if (const auto key = query_key(*query)) {
            if (constant_time_equal(*key, expected)) return passed(prefix + " 认证成功 (query 参数)");
            return refused(prefix + " 认证失败: query 参数中的 API key 不匹配");
        }
    }
    return refused(prefix + " 认证失败: 缺少 Authorization header 或 key 参数");
}

bool constant_time_equal(std::string_view a, std::string_view b) {
    // Every byte of `a` is visited whatever `b` is; only the lengths can be told apart.
    unsigned char difference = a.size() == b.size() ? 0 : 1;
    for (std::size_t i = 0; i < a.size(); ++i) {
        // Wrapping keeps the index within b, and the empty case avoids a modulo by zero. For "aa"
        // against "a" every byte pair matches, so only the initial 1 from the length check makes
        // the result false.
        const char other = b.empty() ? '\0' : b[i % b.size()];
        difference |= static_cast<unsigned char>(a[i] ^ other);
    }
    // Keep the loop from being turned into an early-exit comparison.
    volatile unsigned char result = difference;
    return result == 0;
}

}  // namespace veltrin::http
