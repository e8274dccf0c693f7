#include "http/proxy_settings.h"

#include <algorithm>
#include <memory>

#include "http/console/console_access.h"
#include "util/ascii.h"
#include "util/utf8.h"

namespace veltrin::http {
namespace {

bool is_segment_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_' || c == '~';
}

// By value: "::ffff:127.0.0.1" (the peer of a dual-stack listener) is the proxy listed as "127.0.0.1".
bool is_trusted(std::string_view address, const std::vector<std::string>& trusted) {
    const auto value = address_value(address);
    return value && std::find(trusted.begin(), trusted.end(), *value) != trusted.end();
}

std::string_view trimmed(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

}  // namespace

Result<std::string> public_prefix_from(const std::optional<std::string>& value) {
    if (!value || value->empty()) return std::string();
    const std::string& text = *value;
    bool valid = text.front() == '/' && text.back() != '/';
    for (std::size_t i = 1; valid && i < text.size(); ++i) {
        valid = is_segment_char(text[i]) || (text[i] == '/' && text[i - 1] != '/');
    }
    if (!valid) {
        return tl::unexpected(SearchError::config("AI_HTTP_PUBLIC_PREFIX 无效: '" + text +
                                                  "'（应为以 / 开头、不以 / 结尾的路径，如 /i1）"));
    }
    return text;
}

Result<std::vector<std::string>> trusted_proxies_from(const std::optional<std::string>& value) {
    std::vector<std::string> out;
    if (!value) return out;
    std::string_view rest = *value;
    while (!trimmed(rest).empty()) {
        const auto comma = rest.find(',');
        const std::string_view piece = trimmed(rest.substr(0, comma));
        auto address = address_value(piece);
        if (!address) {
            return tl::unexpected(
                SearchError::config("AI_HTTP_TRUSTED_PROXIES 中的地址无效: '" + std::string(piece) + "'"));
        }
        out.push_back(std::move(*address));
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
    }
    return out;
}

std::string forwarded_client(std::string_view peer, const net::Request& request,
                             const std::vector<std::string>& trusted) {
    if (!is_trusted(peer, trusted)) return std::string(peer);
    // A client may send its own X-Forwarded-For; a proxy appends the address it saw to the last one.
    std::optional<std::string_view> list;
    for (const auto& [name, value] : request.headers()) {
        if (ascii::lower(name) == "x-forwarded-for") list = value;
    }
    // From here on the peer is a proxy, and the proxy is never the client: whatever cannot be read as
    // the address it saw (no header, "a.b.c.d:port", "unknown", an empty entry) leaves the client unknown.
    if (!list) return std::string(UNKNOWN_CLIENT);
    std::optional<std::string> nearest_trusted;
    std::string_view rest = *list;
    for (;;) {
        const auto comma = rest.rfind(',');
        const std::string_view piece =
            trimmed(comma == std::string_view::npos ? rest : rest.substr(comma + 1));
        auto value = address_value(piece);
        if (!value) return std::string(UNKNOWN_CLIENT);
        if (!is_trusted(*value, trusted)) return std::move(*value);
        nearest_trusted = std::move(value);
        if (comma == std::string_view::npos) break;
        rest = rest.substr(0, comma);
    }
    // Every hop a trusted proxy: the first of them is where the request started (a client on the proxy's
    // own machine, say).
    return std::move(*nearest_trusted);
}

net::Layer forwarded_client_layer(std::vector<std::string> trusted) {
    auto shared = std::make_shared<const std::vector<std::string>>(std::move(trusted));
    return [shared](net::Request& request, const net::Handler& next) -> asio::awaitable<net::Response> {
        const net::Peer& peer = request.peer();
        if (is_trusted(peer.address, *shared))
            request.set_client(net::Peer{forwarded_client(peer.address, request, *shared), peer.port});
        auto pending = next(request);
        net::Response response = co_await std::move(pending);
        co_return response;
    };
}

}  // namespace veltrin::http
