// Behind a reverse proxy: the public prefix and trusted-proxy settings, and who the client is.

#include "http/proxy_settings.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "http/console/console_access.h"

namespace veltrin::http {
namespace {

TEST(PublicPrefix, AcceptsPathsAndRefusesTheRest) {
    const struct {
        std::optional<std::string> value;
        std::optional<std::string> prefix;  // nullopt: refused
    } cases[] = {
        {std::nullopt, ""},       {"", ""},
        {"/i1", "/i1"},           {"/veltrin/a-1", "/veltrin/a-1"},
        {"/a.b_c~d", "/a.b_c~d"}, {"i1", std::nullopt},
        {"/i1/", std::nullopt},   {"/", std::nullopt},
        {"//i1", std::nullopt},   {"/i 1", std::nullopt},
        {"/i1?x", std::nullopt},  {"/i%31", std::nullopt},
        {"/a//b", std::nullopt},  {"/ü", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto got = public_prefix_from(c.value);
        ASSERT_EQ(got.has_value(), c.prefix.has_value()) << c.value.value_or("(unset)");
        if (got) {
            EXPECT_EQ(*got, *c.prefix);
        } else {
            EXPECT_EQ(got.error().kind(), SearchError::Kind::Config);
            EXPECT_NE(got.error().message().find("AI_HTTP_PUBLIC_PREFIX"), std::string::npos);
        }
    }
}

TEST(TrustedProxies, ReadsAddressesInCanonicalForm) {
    EXPECT_EQ(trusted_proxies_from(std::nullopt).value(), std::vector<std::string>{});
    EXPECT_EQ(trusted_proxies_from("").value(), std::vector<std::string>{});
    EXPECT_EQ(trusted_proxies_from(" 127.0.0.1 , ::1,10.0.0.7").value(),
              (std::vector<std::string>{"127.0.0.1", "::1", "10.0.0.7"}));
    EXPECT_EQ(trusted_proxies_from("0:0:0:0:0:0:0:1").value(), std::vector<std::string>{"::1"});
    // A mapped address is the IPv4 address it carries, as a dual-stack listener's peer will be.
    EXPECT_EQ(trusted_proxies_from("::FFFF:127.0.0.1").value(), std::vector<std::string>{"127.0.0.1"});
    for (const char* bad : {"localhost", "127.0.0.1,,::1", "10.0.0.0/8", "127.0.0.1;::1", "1.2.3"}) {
        EXPECT_FALSE(trusted_proxies_from(bad).has_value()) << bad;
    }
}

// The client named for a request from `peer_address` carrying one `header` line per value.
std::string client_of(const std::string& peer_address, std::string_view header,
                      const std::vector<std::string>& values, const std::vector<std::string>& trusted) {
    std::string body;
    const net::Peer peer{peer_address, 40000};
    net::Request request(&body, &peer);
    net::Request::Parts parts;
    parts.target = "/";
    for (const auto& value : values) parts.headers.emplace_back(header, value);
    request.reset(std::move(parts), std::nullopt);
    return forwarded_client(peer.address, request, trusted);
}

struct Case {
    const char* peer;
    std::vector<std::string> forwarded;  // one X-Forwarded-For header per entry
    const char* client;
};

TEST(ForwardedClient, BelievesOnlyTrustedProxiesAndTheirOwnHop) {
    const std::vector<std::string> trusted = {"127.0.0.1", "10.0.0.2"};
    const Case cases[] = {
        // Not from a proxy: the header is the client's own claim and changes nothing.
        {"203.0.113.9", {"127.0.0.1"}, "203.0.113.9"},
        {"::1", {"198.51.100.4"}, "::1"},
        // From a proxy: the address it saw, the last one of the list.
        {"127.0.0.1", {"198.51.100.4"}, "198.51.100.4"},
        {"127.0.0.1", {"1.1.1.1, 198.51.100.4"}, "198.51.100.4"},
        // A chain of trusted proxies is walked back to the first address none of them is.
        {"127.0.0.1", {"198.51.100.4, 10.0.0.2"}, "198.51.100.4"},
        // A client's own header comes first; the proxy's is the last one.
        {"127.0.0.1", {"127.0.0.1", "198.51.100.4"}, "198.51.100.4"},
        {"127.0.0.1", {"2001:DB8::1"}, "2001:db8::1"},
        // A proxy seen through a dual-stack listener, or a hop written mapped, is compared by value.
        {"::ffff:127.0.0.1", {"198.51.100.4"}, "198.51.100.4"},
        {"127.0.0.1", {"::ffff:198.51.100.4"}, "198.51.100.4"},
        {"::ffff:203.0.113.9", {"198.51.100.4"}, "::ffff:203.0.113.9"},
        // Every hop a trusted proxy: the request started at the first of them.
        {"127.0.0.1", {"10.0.0.2"}, "10.0.0.2"},
        {"127.0.0.1", {"127.0.0.1"}, "127.0.0.1"},
        {"10.0.0.2", {"127.0.0.1, 10.0.0.2"}, "127.0.0.1"},
        // Nothing usable from a proxy: nobody known, never the proxy's own (loopback) address.
        {"127.0.0.1", {}, "unknown"},
        {"::ffff:127.0.0.1", {}, "unknown"},
        {"127.0.0.1", {""}, "unknown"},
        {"127.0.0.1", {" , "}, "unknown"},
        {"127.0.0.1", {"unknown"}, "unknown"},
        {"127.0.0.1", {"198.51.100.4, not-an-address"}, "unknown"},
        {"127.0.0.1", {"198.51.100.4,"}, "unknown"},
        {"127.0.0.1", {"198.51.100.4:50123"}, "unknown"},
        {"127.0.0.1", {"[2001:db8::1]:443"}, "unknown"},
        {"127.0.0.1", {"[2001:db8::1]"}, "unknown"},
        {"127.0.0.1", {"198.51.100.4/32"}, "unknown"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(client_of(c.peer, "X-Forwarded-For", c.forwarded, trusted), c.client)
            << c.peer << " " << (c.forwarded.empty() ? "-" : c.forwarded.back());
    }
}

// Only X-Forwarded-For is read: a proxy that sends the standard Forwarded header instead says nothing we
// use, and its clients are nobody known rather than the proxy.
TEST(ForwardedClient, AForwardedHeaderAloneLeavesTheClientUnknown) {
    const std::string client =
        client_of("127.0.0.1", "Forwarded", {"for=198.51.100.4;proto=http"}, {"127.0.0.1"});
    EXPECT_EQ(client, UNKNOWN_CLIENT);
    EXPECT_FALSE(is_loopback_address(client));
    EXPECT_FALSE(sign_in_allowed_from(client, true));
}

}  // namespace
}  // namespace veltrin::http
