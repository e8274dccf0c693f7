#pragma once

// Who may reach the console. Two rules, pure and free of any server type:
//  - Host: every console request must name this machine in its Host header (a loopback name or address,
//    an address of one of the machine's interfaces) or a name the operator listed in AI_CONSOLE_HOSTS.
//    A page of another site whose name was re-pointed at this machine (DNS rebinding) sends its own name
//    and is refused, so it can neither sign in nor ride a signed-in browser.
//  - Sign-in: while the administrator password is the deployment's default access key (a value that is
//    not secret), only loopback clients may sign in.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/console/console_reply.h"

namespace veltrin::http {

// The names the operator allows besides this machine's own, decided once from AI_CONSOLE_HOSTS.
struct ConsoleHosts {
    bool any = false;                // "*": every Host (no protection against DNS rebinding)
    std::vector<std::string> names;  // in the form host_of gives: lower case, no port, no trailing dot
};

// The host of a Host header value: port removed, IPv6 brackets removed, ASCII letters lower-cased, one
// trailing dot removed, IP addresses in their usual text form ("[::FFFF:127.0.0.1]:80" gives
// "::ffff:127.0.0.1"). nullopt when the value is no host (empty, stray characters, a port that is not
// digits, an IPv6 address without brackets).
std::optional<std::string> host_of(std::string_view host_header);

// An IP address in its usual text form (IPv4 dotted quad, IPv6 compressed lower case); nullopt for
// anything else, names included.
std::optional<std::string> canonical_ip(std::string_view text);

// An IP address as one value whatever its spelling: canonical_ip, and an IPv4-mapped IPv6 address
// ("::ffff:10.0.0.7") as the IPv4 address it carries ("10.0.0.7"). nullopt for anything else.
std::optional<std::string> address_value(std::string_view text);

// 127.0.0.0/8, ::1 and IPv4-mapped 127.0.0.0/8. False for anything that is not an address.
bool is_loopback_address(std::string_view address);

// The decision for a value of AI_CONSOLE_HOSTS (nullopt: unset), with its log lines: unset, nothing;
// otherwise the comma-separated entries, trimmed, empty ones skipped, each read as a Host value (a port
// is ignored); an entry that is no host: WARN, skipped; "*": every Host, with a WARN; the names kept:
// INFO "配置界面允许的主机名: [\"a\", \"b\"]".
ConsoleHosts decide_console_hosts(const std::optional<std::string>& value);
// decide_console_hosts of the environment's AI_CONSOLE_HOSTS.
ConsoleHosts console_hosts_from_environment();

enum class HostVerdict {
    Loopback,        // localhost, 127.0.0.0/8, ::1
    MachineAddress,  // an address of one of this machine's interfaces
    Listed,          // a name of AI_CONSOLE_HOSTS, or any Host when it says "*"
    Refused,         // anything else, a missing or malformed Host included
};

// The Host rule for a console request. `host_header` is the request's Host value (nullopt: none);
// `is_machine_address` is asked only for an IP address other than loopback, in canonical_ip form.
HostVerdict judge_console_host(std::optional<std::string_view> host_header, const ConsoleHosts& hosts,
                               const std::function<bool(std::string_view)>& is_machine_address);

// The sign-in rule: a client at `peer_address` may try to sign in unless the expected password is the
// default access key and the client is not on loopback.
bool sign_in_allowed_from(std::string_view peer_address, bool password_is_default);

// 403 {"error": …} for a request whose Host is refused: says that the console answers only to this
// machine's addresses and the names of AI_CONSOLE_HOSTS.
ConsoleReply foreign_host_reply();
// 403 {"error": …} for a sign-in from another machine while the password is the default access key: says
// that the console is local-only until admin_password is set.
ConsoleReply local_only_sign_in_reply();
// The WARN line of a start with the default password.
inline constexpr std::string_view LOCAL_ONLY_WARNING =
    "管理员密码仍是默认访问密钥：在配置文件中设置 admin_password 之前，配置界面只接受本机登录";

}  // namespace veltrin::http
