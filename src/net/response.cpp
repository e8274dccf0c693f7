/*
 * Builds and edits the responses that handlers return. The factories fill a fresh Response with a
 * status and at most one header. Headers stay in a list that keeps insertion order and allows
 * repeated names, so replacing and adding are separate operations.
 */
#include "net/response.h"

#include <boost/beast/http/status.hpp>

#include "util/ascii.h"

namespace veltrin::net {

std::string_view reason_phrase(unsigned status) {
    const auto s = boost::beast::http::int_to_status(status);
    if (s == boost::beast::http::status::unknown) return {};
    const auto reason = boost::beast::http::obsolete_reason(s);
    // Beast's string_view need not be std::string_view, so the result is rebuilt from pointer and
    // length.
    return {reason.data(), reason.size()};
}

Response Response::empty(unsigned status) {
    Response r;
    r.status = status;
    return r;
}

Response Response::with_type(unsigned status, std::string_view content_type, std::string body) {
    Response r;
    r.status = status;
    r.headers.emplace_back("Content-Type", std::string(content_type));
    r.body = std::move(body);
    return r;
}

Response Response::text(unsigned status, std::string body) {
    return with_type(status, "text/plain; charset=utf-8", std::move(body));
}

Response Response::json(unsigned status, std::string body) {
    return with_type(status, "application/json", std::move(body));
}

Response Response::redirect(std::string_view location, unsigned status) {
    Response r;
    r.status = status;
    r.headers.emplace_back("Location", std::string(location));
    return r;
}

Response& Response::set_header(std::string_view name, std::string_view value) {
    // Erasing every match before appending leaves exactly one such header, now last in the list.
    // Neither argument may view into this response's headers, because the erase runs before they
    // are copied.
    std::erase_if(headers, [&](const auto& h) { return ascii::iequals(h.first, name); });
    headers.emplace_back(std::string(name), std::string(value));
    return *this;
}

Response& Response::add_header(std::string_view name, std::string_view value) {
    headers.emplace_back(std::string(name), std::string(value));
    return *this;
}

std::optional<std::string_view> Response::header(std::string_view name) const {
    for (const auto& [n, v] : headers) {
        // The view points into headers, so changing the list can invalidate it.
        if (ascii::iequals(n, name)) return std::string_view(v);
    }
    return std::nullopt;
}

}  // namespace veltrin::net
