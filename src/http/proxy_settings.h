#pragma once

// Running behind a reverse proxy: the public path prefix of one instance among several, and which
// proxies' X-Forwarded-For is believed. Both are off unless set, and then nothing changes.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/search_error.h"
#include "net/request.h"
#include "net/router.h"

namespace veltrin::http {

// AI_HTTP_PUBLIC_PREFIX: "/" followed by segments of letters, digits and "-._~" separated by "/", without
// a trailing "/" ("/i1", "/veltrin/a"). Unset or empty: no prefix.
Result<std::string> public_prefix_from(const std::optional<std::string>& value);

// AI_HTTP_TRUSTED_PROXIES: IP addresses separated by commas (spaces around them allowed), in the form
// address_value gives (an IPv4-mapped address as its IPv4 address). Unset or empty: none.
Result<std::vector<std::string>> trusted_proxies_from(const std::optional<std::string>& value);

// The client of a request from a trusted proxy that does not say, usably, who sent it. It is no address,
// so no rule for loopback or for a listed address can take it for one.
inline constexpr std::string_view UNKNOWN_CLIENT = "unknown";

// The client of a request that came from `peer`: the peer itself unless it is a trusted proxy (compared
// by address value); then the nearest address of the last X-Forwarded-For header (read right to left)
// that is not a trusted proxy itself, or the first one when all of them are. A header that is missing,
// empty or holds anything but bare addresses gives UNKNOWN_CLIENT: never the proxy's own address.
std::string forwarded_client(std::string_view peer, const net::Request& request,
                             const std::vector<std::string>& trusted);

// The layer that makes Request::peer() the forwarded client for requests from a trusted proxy, for every
// layer and handler inside it (the console's loopback rules, its sign-in limits, the scope of /http's
// cancellations).
net::Layer forwarded_client_layer(std::vector<std::string> trusted);

}  // namespace veltrin::http
