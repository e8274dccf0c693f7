/*
 * Decides how loudly a request is logged and builds the two log lines for it, with secret values
 * hidden. LogSecrets keeps the current secrets as a finished, immutable list that is replaced
 * under its mutex whenever the settings or the console password change; a reader takes that list
 * and passes it to request_line. The target is then redacted in two passes, first by parameter
 * name and then by secret value, and cut short only after both.
 */
#include "http/request_log.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "net/url.h"
#include "util/ascii.h"
#include "util/log_clip.h"

namespace veltrin::http {

bool is_quiet_path(std::string_view method, std::string_view path) {
    // A scraper polls /metrics as a health checker polls /health.
    constexpr std::array<std::string_view, 8> QUIET = {
        "/", "/mcp", "/sse", "/health", "/favicon.ico", "/api/defaults", "/api/search", "/metrics"};
    // Whole paths are compared, so "/health" is quiet and "/health/" is not.
    if (std::find(QUIET.begin(), QUIET.end(), path) != QUIET.end()) return true;
    // Only reading the configuration is quiet; a request to the same path with another method logs
    // at INFO.
    if (path == "/api/config" && method == "GET") return true;
    return path.starts_with("/static/");
}

void LogSecrets::set_settings_values(Values values) {
    std::lock_guard lock(mutex_);
    settings_values_ = std::move(values);
    rebuild();
}

// Returns early on an unchanged password, so repeated reads by the console do not rebuild the
// list.
void LogSecrets::set_admin_password(std::string password) {
    std::lock_guard lock(mutex_);
    if (password == admin_password_) return;
    admin_password_ = std::move(password);
    rebuild();
}

// The caller shares ownership of the list it gets. rebuild() puts a new list in its place and
// never edits the old one, so it can be read without the lock.
std::shared_ptr<const LogSecrets::Values> LogSecrets::current() const {
    std::lock_guard lock(mutex_);
    return current_;
}

void LogSecrets::rebuild() {
    Values values;
    for (const auto& value : settings_values_)
        if (!value.empty()) values.push_back(value);
    if (!admin_password_.empty()) values.push_back(admin_password_);
    // mask_secrets takes the first secret that matches. With "abc" ahead of "abcdef", the text
    // "abcdef" would become "***def" and show the rest of the longer secret.
    std::sort(values.begin(), values.end(),
              [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
    values.erase(std::unique(values.begin(), values.end()), values.end());
    current_ = std::make_shared<const Values>(std::move(values));
}

namespace {

// The length of the text at the start of `text` that decodes to `secret` (each byte plain, as %XX, or a
// space as '+'); 0 when there is none.
std::size_t encoded_match(std::string_view text, std::string_view secret) {
    // Counts bytes of `text`, not of `secret`: "a%2Fb" matches "a/b" and gives 5, the number of
    // bytes the caller has to skip.
    std::size_t at = 0;
    for (const char wanted : secret) {
        if (at >= text.size()) return 0;
        if (text[at] == wanted) {
            at += 1;
        } else if (text[at] == '%' && at + 2 < text.size()) {
            const int hi = net::hex_digit_value(text[at + 1]);
            const int lo = net::hex_digit_value(text[at + 2]);
            if (hi < 0 || lo < 0 || static_cast<char>(hi * 16 + lo) != wanted) return 0;
            at += 3;
        } else if (text[at] == '+' && wanted == ' ') {
            at += 1;
        } else {
            return 0;
        }
    }
    return at;
}

std::string mask_secrets(std::string_view text, const std::vector<std::string>& secrets) {
    if (secrets.empty()) return std::string(text);
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        std::size_t matched = 0;
        for (const auto& secret : secrets) {
            if (secret.empty()) continue;
            matched = encoded_match(text.substr(i), secret);
            if (matched > 0) break;
        }
        // A match is replaced whole and the scan goes on behind it; otherwise one byte is copied
        // and every secret is tried again at the next.
        if (matched > 0) {
            out += "***";
            i += matched;
        } else {
            out += text[i++];
        }
    }
    return out;
}

// A parameter name as a server might read it: decoded, blanks around it dropped, ASCII lower case.
std::string parameter_name(std::string_view raw) {
    return ascii::lower(ascii::trim_blanks(net::percent_decode(raw, true)));
}

}  // namespace

// Rewrites the query piece by piece and keeps its separators: "/sse?a=1&key=x;b=2" becomes
// "/sse?a=1&key=***;b=2". A piece without '=' has no value to hide by name and is copied.
std::string redact_secret_params(std::string_view target, const std::vector<std::string>& secrets) {
    const auto question = target.find('?');
    if (question == std::string_view::npos) return mask_secrets(target, secrets);
    std::string out(target.substr(0, question + 1));
    std::string_view query = target.substr(question + 1);
    for (;;) {
        // Some servers split on ';' too: a key after one is a key all the same.
        const auto separator = query.find_first_of("&;");
        const std::string_view piece = query.substr(0, separator);
        const auto equals = piece.find('=');
        // Judged by the decoded name, so that "%6Bey=" hides its value as "key=" does.
        const std::string name =
            equals == std::string_view::npos ? std::string() : parameter_name(piece.substr(0, equals));
        if (name == "key") {
            out += piece.substr(0, equals);
            out += "=***";
        } else if (name == "session") {
            out += piece.substr(0, equals + 1);
            out += session_id_for_log(piece.substr(equals + 1));
        } else {
            out += piece;
        }
        // The last piece has no separator behind it; going on would index the query with npos.
        if (separator == std::string_view::npos) break;
        out += query[separator];
        query.remove_prefix(separator + 1);
    }
    return mask_secrets(out, secrets);
}

std::string request_line(std::string_view method, std::string_view target,
                         const std::vector<std::string>& secrets) {
    // Redaction comes before clipping: a secret cut in half by the clip would no longer match and
    // its first part would be logged.
    return fmt::format("请求: {} {}", clip_for_log(method),
                       clip_for_log(redact_secret_params(target, secrets)));
}

std::string response_line(unsigned status, std::string_view reason, double seconds) {
    return fmt::format("响应: {} {} {:.2f}s", status, reason, seconds);
}

}  // namespace veltrin::http
