/*
 * Decodes percent escapes and takes query strings apart. Both query functions cut at '&' and the
 * first '=' before they decode, so an escaped %26 or %3D stays inside its name or value. The
 * parser decodes every non-empty piece, while the lookup stops at the first match and decodes just
 * that value.
 */
#include "net/url.h"

namespace veltrin::net {

int hex_digit_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string percent_decode(std::string_view text, bool plus_as_space) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        // Both digits must lie inside the text: for "%4" i + 2 equals the size, so the '%' is
        // copied as it is.
        if (c == '%' && i + 2 < text.size()) {
            const int hi = hex_digit_value(text[i + 1]);
            const int lo = hex_digit_value(text[i + 2]);
            if (hi >= 0 && lo >= 0) {
                // "%2F" gives 2 * 16 + 15 = 47, a '/'. Decoded output is not scanned again, so
                // "%2541" becomes "%41".
                out.push_back(static_cast<char>(hi * 16 + lo));
                i += 2;
                continue;
            }
        }
        out.push_back(plus_as_space && c == '+' ? ' ' : c);
    }
    return out;
}

QueryParams parse_query(std::string_view query) {
    QueryParams params;
    while (!query.empty()) {
        const auto amp = query.find('&');
        const std::string_view piece = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
        if (piece.empty()) continue;
        const auto eq = piece.find('=');
        if (eq == std::string_view::npos) {
            params.emplace_back(percent_decode(piece, true), std::string{});
        } else {
            params.emplace_back(percent_decode(piece.substr(0, eq), true),
                                percent_decode(piece.substr(eq + 1), true));
        }
    }
    return params;
}

std::optional<std::string> query_value(std::string_view query, std::string_view name) {
    while (!query.empty()) {
        const auto amp = query.find('&');
        const std::string_view piece = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
        if (piece.empty()) continue;
        const auto eq = piece.find('=');
        const std::string_view raw_name = piece.substr(0, eq);
        // A name without '%' or '+' decodes to itself, so it is compared in place without building
        // a string.
        const bool plain = raw_name.find_first_of("%+") == std::string_view::npos;
        if (plain ? raw_name == name : percent_decode(raw_name, true) == name) {
            if (eq == std::string_view::npos) return std::string{};
            return percent_decode(piece.substr(eq + 1), true);
        }
    }
    return std::nullopt;
}

}  // namespace veltrin::net
