/*
 * Serves the console's pages from bytes embedded in the program, without touching the disk. Both
 * the page functions and the static route look names up through find_console_asset, and a miss
 * becomes a plain-text 404. Every PageReply holds views, so whatever is put in one must outlive
 * it; here that is embedded bytes or string literals.
 */
#include "http/console/console_assets.h"

#include <algorithm>
#include <array>
#include <string>
#include <utility>

// Defined by the sources that cmake/embed_file.cmake generates from pages/.
namespace veltrin::detail {
std::string_view embedded_index_html();
std::string_view embedded_login_html();
std::string_view embedded_script_js();
std::string_view embedded_style_css();
}  // namespace veltrin::detail

namespace veltrin::http {

std::optional<std::string_view> find_console_asset(std::string_view name) {
    // Built once, on the first call, and then shared by all later ones.
    static const std::array<std::pair<std::string_view, std::string_view>, 4> assets{{
        {"index.html", detail::embedded_index_html()},
        {"login.html", detail::embedded_login_html()},
        {"script.js", detail::embedded_script_js()},
        {"style.css", detail::embedded_style_css()},
    }};
    // None of the four names contains a separator, so "..\index.html" becomes "../index.html" and
    // finds nothing.
    std::string wanted(name);
    std::ranges::replace(wanted, '\\', '/');
    for (const auto& [asset, body] : assets) {
        if (asset == wanted) return body;
    }
    return std::nullopt;
}

std::string_view static_content_type(std::string_view name) {
    if (name.ends_with(".css")) return "text/css";
    if (name.ends_with(".js")) return "application/javascript";
    return "text/plain";
}

namespace {

constexpr std::string_view HTML = "text/html; charset=utf-8";
constexpr std::string_view PLAIN_TEXT = "text/plain; charset=utf-8";

// `missing` is kept as a view in the 404 reply, so pass a literal or something equally long-lived.
PageReply html_page(std::string_view name, std::string_view missing) {
    if (auto page = find_console_asset(name)) return PageReply{200, HTML, *page, std::nullopt};
    return PageReply{404, PLAIN_TEXT, missing, std::nullopt};
}

}  // namespace

PageReply index_page(SessionState state) {
    if (state != SessionState::SignedIn) return PageReply{303, {}, {}, "/login"};
    return html_page("index.html", "index.html not found");
}

PageReply login_page() { return html_page("login.html", "login.html not found"); }

PageReply static_file(std::string_view name) {
    if (auto asset = find_console_asset(name)) {
        // The type follows the name alone: "login.html" requested here is sent as text/plain,
        // while login_page() sends the same bytes as HTML.
        return PageReply{200, static_content_type(name), *asset, std::nullopt};
    }
    return PageReply{404, PLAIN_TEXT, "File not found", std::nullopt};
}

}  // namespace veltrin::http
