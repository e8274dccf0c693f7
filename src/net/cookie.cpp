/*
 * Looks up one cookie in a request header and composes the text of a Set-Cookie value. The lookup
 * returns a view into the caller's header, which must therefore outlive the result.
 */
#include "net/cookie.h"

#include <string>

#include "util/ascii.h"

namespace veltrin::net {

std::optional<std::string_view> find_cookie(std::string_view header, std::string_view name) {
    while (!header.empty()) {
        const auto semi = header.find(';');
        const std::string_view piece = ascii::trim_blanks(header.substr(0, semi));
        // Advanced before the checks below, so each `continue` moves on: for "a=1; b=2" the first
        // round leaves " b=2", the second leaves nothing.
        header = semi == std::string_view::npos ? std::string_view{} : header.substr(semi + 1);
        // Split at the first '=' only, so "t=a=b" has the value "a=b".
        const auto eq = piece.find('=');
        if (eq == std::string_view::npos) continue;
        if (ascii::trim_blanks(piece.substr(0, eq)) != name) continue;
        std::string_view value = ascii::trim_blanks(piece.substr(eq + 1));
        // The size check keeps a lone quote from counting as both ends.
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
            value = value.substr(1, value.size() - 2);
        }
        return value;
    }
    return std::nullopt;
}

std::string Cookie::to_header() const {
    std::string out = name;
    out += '=';
    out += value;
    if (http_only) out += "; HttpOnly";
    switch (same_site) {
        case SameSite::unset:
            break;
        case SameSite::strict:
            out += "; SameSite=Strict";
            break;
        case SameSite::lax:
            out += "; SameSite=Lax";
            break;
        case SameSite::none:
            out += "; SameSite=None";
            break;
    }
    if (secure) out += "; Secure";
    if (!path.empty()) {
        out += "; Path=";
        out += path;
    }
    // Tests presence, not the number, so zero seconds is still written as Max-Age=0.
    if (max_age) {
        out += "; Max-Age=";
        out += std::to_string(max_age->count());
    }
    if (!expires.empty()) {
        out += "; Expires=";
        out += expires;
    }
    return out;
}

}  // namespace veltrin::net
