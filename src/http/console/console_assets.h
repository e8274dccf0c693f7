#pragma once

// The console's four pages, compiled into the program (from the files in pages/, with CR LF line
// ends) and served from memory.

#include <optional>
#include <string_view>

namespace veltrin {

// The embedded file called `name` ("index.html", "login.html", "script.js", "style.css"). Backslashes
// in `name` count as forward slashes; otherwise the comparison is exact and case-sensitive.
std::optional<std::string_view> find_console_asset(std::string_view name);

// The content type of a "/static/" answer, decided by the requested name alone: ".css" gives
// "text/css", ".js" gives "application/javascript", anything else "text/plain".
std::string_view static_content_type(std::string_view name);

}  // namespace veltrin
