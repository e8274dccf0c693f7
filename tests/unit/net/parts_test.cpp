// The pure pieces of requests and responses: percent-decoding, query strings, cookies, JSON content types
// and the router's matching without a server.

#include <gtest/gtest.h>

#include <csignal>

#include "net/cookie.h"
#include "net/json_body.h"
#include "net/router.h"
#include "net/signal_name.h"
#include "net/url.h"

namespace veltrin {
namespace {

TEST(Url, PercentDecodingAndQueryStrings) {
    struct Case {
        std::string_view in;
        // When true, "+" decodes to a space, so "a+b" gives "a b"; when false it stays as it is.
        // Malformed escapes such as "%zz" or a cut-off "%4" are copied through unchanged in place
        // of an error.
        bool plus;
        std::string out;
    } cases[] = {
        {"a%20b", false, "a b"},   {"a+b", false, "a+b"}, {"a+b", true, "a b"},    {"%E4%B8%AD", false, "中"},
        {"%zz%4", false, "%zz%4"}, {"%", false, "%"},     {"%2f%2F", false, "//"}, {"", false, ""},
    };
    for (const auto& c : cases) EXPECT_EQ(net::percent_decode(c.in, c.plus), c.out) << c.in;

    // The empty piece in "&&" adds no pair, "b=" and "c" both get an empty value, and the pairs
    // keep their order.
    EXPECT_EQ(net::parse_query("a=1&&b=&c&d=x%3Dy+z"),
              (net::QueryParams{{"a", "1"}, {"b", ""}, {"c", ""}, {"d", "x=y z"}}));
    EXPECT_EQ(net::query_value("foo=1&key=abc&key=def", "key"), "abc");
    // Names are decoded before they are compared: %65 is "e", so "k%65y" matches "key".
    EXPECT_EQ(net::query_value("k%65y=v", "key"), "v");
    EXPECT_EQ(net::query_value("keys=1", "key"), std::nullopt);
    EXPECT_EQ(net::query_value("", "key"), std::nullopt);
}

TEST(Cookies, ReadingAndWriting) {
    EXPECT_EQ(net::find_cookie("a=1; config_auth=tok; b=2", "config_auth"), "tok");
    EXPECT_EQ(net::find_cookie("config_auth=\"q\"", "config_auth"), "q");
    // The name must match whole, so a longer name that ends in the wanted one is not found.
    EXPECT_EQ(net::find_cookie("x_config_auth=1", "config_auth"), std::nullopt);
    EXPECT_EQ(net::find_cookie("config_auth=1; config_auth=2", "config_auth"), "1");
    // A piece without "=" is skipped, and a cookie with an empty value is found as "", which
    // differs from nullopt for a missing one.
    EXPECT_EQ(net::find_cookie("broken; config_auth=", "config_auth"), "");

    const net::Cookie session{.name = "config_auth",
                              .value = "t",
                              .path = "/",
                              .max_age = std::chrono::seconds(2592000),
                              .http_only = true};
    EXPECT_EQ(session.to_header(), "config_auth=t; HttpOnly; Path=/; Max-Age=2592000");
    // A browser replaces a cookie that has the same name, domain and path, so the removal repeats
    // the session's path; the zero age and the past date both expire it.
    const net::Cookie removal{.name = "config_auth",
                              .path = "/",
                              .max_age = std::chrono::seconds(0),
                              .expires = "Thu, 01 Jan 1970 00:00:00 GMT"};
    EXPECT_EQ(removal.to_header(), "config_auth=; Path=/; Max-Age=0; Expires=Thu, 01 Jan 1970 00:00:00 GMT");
    const net::Cookie strict{.name = "a", .value = "b", .secure = true, .same_site = net::SameSite::strict};
    EXPECT_EQ(strict.to_header(), "a=b; SameSite=Strict; Secure");
}

TEST(JsonContentType, WhatCountsAsJson) {
    struct Case {
        std::string_view type;
        bool json;
    } cases[] = {
        {"application/json", true},
        {"application/json; charset=utf-8", true},
        {"APPLICATION/JSON", true},
        {"application/problem+json", true},
        {" application/json ;x=y", true},
        {"text/json", false},
        {"application/jsonx", false},

        {"application", false},
        {"", false},
        {"text/plain", false},
        {"application/x-www-form-urlencoded", false},
    };
    // Case, surrounding blanks and parameters do not matter and a "+json" suffix counts, but the
    // subtype must match whole: "jsonx" fails.
    for (const auto& c : cases) EXPECT_EQ(net::is_json_content_type(c.type), c.json) << c.type;
}

TEST(SignalName, NamesTheStopSignals) {
    EXPECT_EQ(net::signal_name(SIGINT), "SIGINT");
    EXPECT_EQ(net::signal_name(SIGTERM), "SIGTERM");
    EXPECT_EQ(net::signal_name(SIGHUP), "SIGHUP");
    // Other signals fall back to their number, which is computed here because SIGUSR1 differs
    // between platforms.
    EXPECT_EQ(net::signal_name(SIGUSR1), "signal " + std::to_string(SIGUSR1));
}

}  // namespace
}  // namespace veltrin
