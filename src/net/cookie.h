#pragma once

// Cookies: reading the request's Cookie header and writing Set-Cookie values. Pure functions.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace veltrin::net {

// The value of cookie `name` in a Cookie header value ("a=1; b=2"), as written (surrounding double
// quotes removed). The first occurrence wins.
std::optional<std::string_view> find_cookie(std::string_view header, std::string_view name);

enum class SameSite { unset, strict, lax, none };

struct Cookie {
    std::string name;
    std::string value;
    std::string path;                             // empty: no Path attribute
    std::optional<std::chrono::seconds> max_age;  // 0 removes the cookie
    bool http_only = false;
    bool secure = false;
    SameSite same_site = SameSite::unset;
    std::string expires;  // an HTTP date, written as given; empty: no Expires attribute

    // Attributes in the usual order: "name=value; HttpOnly; SameSite=Strict; Secure; Path=/; Max-Age=86400;
    // Expires=Thu, 01 Jan 1970 00:00:00 GMT"
    std::string to_header() const;
};

}  // namespace veltrin::net
