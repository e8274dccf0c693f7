#pragma once

// The console's four pages, compiled into the program (from the files in pages/, with CR LF line
// ends) and served from memory.

#include <optional>
#include <string_view>

#include "http/console/session_table.h"

namespace veltrin::http {

// A page answer before it becomes an HTTP response. The body refers to the embedded bytes.
struct PageReply {
    unsigned status = 200;
    std::string_view content_type;  // empty for a redirect
    std::string_view body;
    std::optional<std::string_view> location;  // set for a redirect

    friend bool operator==(const PageReply&, const PageReply&) = default;
};

// The embedded file called `name` ("index.html", "login.html", "script.js", "style.css"). Backslashes
// in `name` count as forward slashes; otherwise the comparison is exact and case-sensitive.
std::optional<std::string_view> find_console_asset(std::string_view name);

// The content type of a "/static/" answer, decided by the requested name alone: ".css" gives
// "text/css", ".js" gives "application/javascript", anything else "text/plain".
std::string_view static_content_type(std::string_view name);

// GET "/": 303 to "/login" unless signed in, else the configuration page as HTML.
PageReply index_page(SessionState state);
// GET "/login": the sign-in page as HTML, signed in or not.
PageReply login_page();
// GET "/static/:file": the asset with static_content_type(), or 404 "File not found".
PageReply static_file(std::string_view name);

}  // namespace veltrin::http
