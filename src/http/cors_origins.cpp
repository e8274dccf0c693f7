/*
 * Turns the AI_CORS_ORIGINS text into a CorsOrigins value, logging one line per decision; the
 * environment is read apart from the decision, which depends only on its argument.
 */
#include "http/cors_origins.h"

#include <algorithm>
#include <cstdlib>
#include <string_view>

#include "util/ascii.h"
#include "util/debug_string.h"
#include "util/log.h"
#include "util/utf8.h"

namespace veltrin::http {
namespace {

// A header value may hold visible ASCII, tabs and any byte above 0x7F, nothing else.
bool is_header_value(std::string_view text) {
    return std::none_of(text.begin(), text.end(), [](char c) {
        // Where char is signed, bytes above 0x7F are negative and would fail the 0x20 test without
        // this cast.
        const auto byte = static_cast<unsigned char>(c);
        return (byte < 0x20 && byte != '\t') || byte == 0x7F;
    });
}

CorsOrigins any_origin() {
    log::warn("CORS 允许所有域名（仅用于开发环境）");
    return CorsOrigins{true, {}};
}

}  // namespace

CorsOrigins decide_cors_origins(const std::optional<std::string>& value) {
    if (!value) {
        log::info("未设置 AI_CORS_ORIGINS，仅允许本地访问");
        return CorsOrigins{false, {"http://localhost", "http://127.0.0.1"}};
    }
    if (ascii::lower(*value) == "any") return any_origin();

    std::vector<std::string> kept;
    std::string_view rest = *value;
    for (;;) {
        const auto comma = rest.find(',');
        const std::string_view piece = utf8::trim(rest.substr(0, comma));
        // An empty piece passes, having no forbidden byte: "a,,b" keeps "a", "" and "b". So the
        // list below ends up empty only if each piece holds a control character.
        if (is_header_value(piece)) kept.emplace_back(piece);
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
    }
    if (kept.empty()) {
        log::error("CORS 配置为空，拒绝所有跨域请求");
        return CorsOrigins{false, {}};
    }
    if (std::find(kept.begin(), kept.end(), "*") != kept.end()) return any_origin();
    log::info("CORS 限制域名: {}", debug_list(kept));
    return CorsOrigins{false, std::move(kept)};
}

CorsOrigins cors_origins_from_environment() {
    std::optional<std::string> value;
    // Text that is not UTF-8 leaves value unset and so gets the two local origins.
    if (const char* raw = std::getenv("AI_CORS_ORIGINS"); raw != nullptr && utf8::is_valid(raw)) value = raw;
    return decide_cors_origins(value);
}

}  // namespace veltrin::http
