// Cookie headers and query strings as clients send them. The input is "name\ntext" (no line feed: the
// name is "session"); the text is read as a Cookie header and as a query string, also through a Request
// as a handler sees one. Beyond not crashing: a found cookie lies inside the header and holds no ';', a
// cookie written by to_header() reads back unchanged, percent-decoding inverts percent-encoding, and the
// single-parameter lookup agrees with the full parse.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "net/cookie.h"
#include "net/request.h"
#include "net/url.h"

namespace {

using namespace veltrin::net;

bool is_ows(char c) { return c == ' ' || c == '\t'; }

std::string percent_encode(std::string_view bytes, bool space_as_plus) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    for (const char c : bytes) {
        const auto byte = static_cast<unsigned char>(c);
        if (space_as_plus && c == ' ') {
            out += '+';
        } else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.') {
            out += c;
        } else {
            out += '%';
            out += hex[byte >> 4];
            out += hex[byte & 15];
        }
    }
    return out;
}

// What a browser can send back of a cookie we set: a name that is a token, a value without ';' or
// surrounding blanks, and not itself wrapped in quotes (those are removed on reading).
bool settable(std::string_view name, std::string_view value) {
    if (name.empty() || name.find_first_of("=; \t\r\n") != std::string_view::npos) return false;
    if (value.find(';') != std::string_view::npos) return false;
    if (!value.empty() && (is_ows(value.front()) || is_ows(value.back()))) return false;
    return !(value.size() >= 2 && value.front() == '"' && value.back() == '"');
}

void check_cookie(std::string_view header, std::string_view name, std::uint8_t flags) {
    const auto found = find_cookie(header, name);
    if (found) {
        if (found->data() < header.data() || found->data() + found->size() > header.data() + header.size())
            std::abort();
        if (found->find(';') != std::string_view::npos) std::abort();
    }

    const std::string_view value = found.value_or(header);
    if (!settable(name, value)) return;
    Cookie cookie{.name = std::string(name), .value = std::string(value)};
    cookie.http_only = flags & 1;
    cookie.secure = flags & 2;
    cookie.same_site = static_cast<SameSite>((flags >> 2) & 3);
    if (flags & 16) cookie.path = "/";
    if (flags & 32) cookie.max_age = std::chrono::seconds(flags);
    if (flags & 64) cookie.expires = "Thu, 01 Jan 1970 00:00:00 GMT";
    std::string sent = cookie.to_header();
    if (flags & 128 && name != "other") sent = "other=1;" + sent + " ; x";
    if (find_cookie(sent, name) != value) std::abort();
}

void check_query(std::string_view query, std::string_view name) {
    const QueryParams params = parse_query(query);
    std::optional<std::string> first;
    for (const auto& [n, v] : params) {
        if (n == name) {
            first = v;
            break;
        }
    }
    if (query_value(query, name) != first) std::abort();

    for (const bool plus : {false, true}) {
        const std::string decoded = percent_decode(query, plus);
        if (decoded.size() > query.size()) std::abort();
        if (percent_decode(percent_encode(query, plus), plus) != query) std::abort();
    }
    // A parameter written out by name and value reads back as itself.
    const std::string written = "a=1&" + percent_encode(name, true) + "=" + percent_encode(query, true);
    if (name != "a" && query_value(written, name) != query) std::abort();
}

void check_request(std::string_view text, std::string_view name) {
    std::string target = "/p?";
    target.append(text);
    std::string body;
    const Peer peer{"127.0.0.1", 1};
    Request request(&body, &peer);
    Request::Parts parts;
    parts.method = Method::post;
    parts.method_text = "POST";
    parts.target = target;
    // The same text as two Cookie headers: the first holding the name wins.
    parts.headers = {{"Cookie", text}, {"cookie", "x=1"}, {"COOKIE", text}};
    request.reset(std::move(parts), std::nullopt);
    const std::string_view query = std::string_view(target).substr(3);
    if (request.path() != "/p" || request.query() != query || !request.has_query()) std::abort();
    if (request.query_param(name) != query_value(query, name)) std::abort();
    if (request.query_params() != parse_query(query)) std::abort();
    auto cookie = find_cookie(text, name);
    if (!cookie && name == "x") cookie = "1";
    if (request.cookie(name) != cookie) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    std::string_view name = "session";
    std::uint8_t flags = 0;
    if (const auto newline = input.find('\n'); newline != std::string_view::npos) {
        name = input.substr(0, newline);
        input.remove_prefix(newline + 1);
        if (!name.empty()) {
            flags = static_cast<std::uint8_t>(name.back());
        }
    }
    check_cookie(input, name, flags);
    check_query(input, name);
    check_request(input, name);
    return 0;
}
