/*
 * Decides from the Host header whether a console request is accepted, and from the client's
 * address whether it may sign in. Host values and AI_CONSOLE_HOSTS entries both pass through
 * host_of, so the rule can compare plain strings. The address helpers build on each other:
 * canonical_ip settles the spelling, address_value also unwraps mapped IPv4, and the loopback test
 * relies on that.
 */
#include "http/console/console_access.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>

#include "util/ascii.h"
#include "util/debug_string.h"
#include "util/log.h"
#include "util/utf8.h"

namespace veltrin::http {
namespace {

// Upper case is missing because host_of lower-cases the name before testing it.
bool is_name_character(char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
}

bool all_digits(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

std::optional<std::string> canonical_ip(std::string_view text) {
    // inet_pton needs a terminated string; no address is longer than this.
    if (text.empty() || text.size() >= INET6_ADDRSTRLEN) return std::nullopt;
    const std::string terminated(text);
    // Sized for IPv6; an IPv4 parse fills only the first four bytes.
    std::array<unsigned char, sizeof(in6_addr)> raw{};
    char shown[INET6_ADDRSTRLEN] = {};
    for (const int family : {AF_INET, AF_INET6}) {
        if (::inet_pton(family, terminated.c_str(), raw.data()) == 1 &&
            ::inet_ntop(family, raw.data(), shown, sizeof shown) != nullptr) {
            return std::string(shown);
        }
    }
    return std::nullopt;
}

std::optional<std::string> address_value(std::string_view text) {
    auto ip = canonical_ip(text);
    // inet_ntop writes a mapped address with its IPv4 part dotted, and only a mapped one that way.
    if (ip && ip->starts_with("::ffff:") && ip->find('.') != std::string::npos) ip->erase(0, 7);
    return ip;
}

bool is_loopback_address(std::string_view address) {
    const auto ip = address_value(address);
    if (!ip) return false;
    return *ip == "::1" || (ip->starts_with("127.") && ip->find(':') == std::string::npos);
}

std::optional<std::string> host_of(std::string_view host_header) {
    std::string_view text = ascii::trim_blanks(host_header);
    std::string_view host;
    std::string_view port;
    bool bracketed = false;
    if (text.starts_with('[')) {
        const auto close = text.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        // For "[::1]:8080" the bracket closes at index 4, so the host is the three characters
        // "::1" and the rest ":8080" yields port "8080".
        host = text.substr(1, close - 1);
        const std::string_view rest = text.substr(close + 1);
        if (!rest.empty()) {
            if (!rest.starts_with(':')) return std::nullopt;
            port = rest.substr(1);
        }
        bracketed = true;
    } else {
        const auto colon = text.find(':');
        // Without a colon the count is npos, and substr takes the whole text.
        host = text.substr(0, colon);
        if (colon != std::string_view::npos) {
            port = text.substr(colon + 1);
            // A second colon: an IPv6 address without its brackets, which a Host value cannot hold.
            if (port.find(':') != std::string_view::npos) return std::nullopt;
        }
    }
    // An empty port passes all_digits, so "name" and "name:" are both accepted. The port is then
    // dropped, so its range is not checked.
    if (!all_digits(port) || host.empty()) return std::nullopt;
    if (bracketed) {
        auto ip = canonical_ip(host);
        if (!ip || ip->find(':') == std::string::npos) return std::nullopt;
        return ip;
    }
    std::string name = ascii::lower(host);
    // "localhost." becomes "localhost", while "." becomes empty, which is why emptiness is tested
    // again on the next line.
    if (name.ends_with('.')) name.pop_back();
    if (name.empty() || !std::all_of(name.begin(), name.end(), is_name_character)) return std::nullopt;
    if (auto ip = canonical_ip(name)) return ip;
    return name;
}

ConsoleHosts decide_console_hosts(const std::optional<std::string>& value) {
    ConsoleHosts hosts;
    if (!value) return hosts;
    std::string_view rest = *value;
    for (;;) {
        const auto comma = rest.find(',');
        const std::string_view piece = utf8::trim(rest.substr(0, comma));
        // The star does not end the loop, so later entries are still parsed and bad ones still
        // logged.
        if (piece == "*") {
            hosts.any = true;
        } else if (!piece.empty()) {
            if (auto host = host_of(piece)) {
                if (std::find(hosts.names.begin(), hosts.names.end(), *host) == hosts.names.end())
                    hosts.names.push_back(std::move(*host));
            } else {
                log::warn("AI_CONSOLE_HOSTS 中的 {} 不是主机名，已忽略", debug_quote(piece));
            }
        }
        // This exit has to come before remove_prefix: npos + 1 wraps to 0, and the last piece
        // would be read forever.
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
    }
    if (hosts.any) {
        log::warn("AI_CONSOLE_HOSTS 为 *：配置界面接受任何 Host，不再防范 DNS 重绑定");
    } else if (!hosts.names.empty()) {
        log::info("配置界面允许的主机名: {}", debug_list(hosts.names));
    }
    return hosts;
}

ConsoleHosts console_hosts_from_environment() {
    std::optional<std::string> value;
    // A value that is not valid UTF-8 is treated like an unset variable, without a log line.
    if (const char* raw = std::getenv("AI_CONSOLE_HOSTS"); raw != nullptr && utf8::is_valid(raw)) value = raw;
    return decide_console_hosts(value);
}

HostVerdict judge_console_host(std::optional<std::string_view> host_header, const ConsoleHosts& hosts,
                               const std::function<bool(std::string_view)>& is_machine_address) {
    const auto host = host_header ? host_of(*host_header) : std::nullopt;
    if (host) {
        if (*host == "localhost" || is_loopback_address(*host)) return HostVerdict::Loopback;
        if (canonical_ip(*host) && is_machine_address(*host)) return HostVerdict::MachineAddress;
        if (std::find(hosts.names.begin(), hosts.names.end(), *host) != hosts.names.end())
            return HostVerdict::Listed;
    }
    // Also reached when the Host is missing or malformed, so under "*" even such a request is
    // Listed.
    return hosts.any ? HostVerdict::Listed : HostVerdict::Refused;
}

bool sign_in_allowed_from(std::string_view peer_address, bool password_is_default) {
    // Once the password is not the default, the peer address is not examined. With the default, a
    // peer text that is no IP address is refused, because the loopback test is false for it.
    return !password_is_default || is_loopback_address(peer_address);
}

ConsoleReply foreign_host_reply() {
    return error_reply(403,
                       "拒绝访问：配置界面只接受以 localhost、本机 IP 地址或 AI_CONSOLE_HOSTS "
                       "中列出的主机名访问（防止 DNS 重绑定）");
}

ConsoleReply local_only_sign_in_reply() {
    return error_reply(
        403, "配置界面仅限本机登录：管理员密码仍是默认访问密钥，请先在配置文件中设置 admin_password");
}

}  // namespace veltrin::http
