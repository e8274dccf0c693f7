/*
 * Gives handlers access to one HTTP request without copying the received message. The server calls
 * reset for each request, which splits the target, stores views into the received data and keeps a
 * reader for the body. read_body later runs that reader at most once and leaves either a body or
 * an error; the lookups scan the stored lists front to back.
 */
#include "net/request.h"

#include "net/cookie.h"
#include "util/ascii.h"

namespace veltrin::net {

using ascii::iequals;

std::string_view method_name(Method method) {
    switch (method) {
        case Method::get:
            return "GET";
        case Method::head:
            return "HEAD";
        case Method::post:
            return "POST";
        case Method::put:
            return "PUT";
        case Method::delete_:
            return "DELETE";
        case Method::patch:
            return "PATCH";
        case Method::options:
            return "OPTIONS";
        case Method::other:
            break;
    }
    return "OTHER";
}

asio::awaitable<void> Request::read_body(std::size_t limit) {
    if (!reader_) co_return;
    // Taken out first: whatever happens, the body is read at most once.
    BodyReader reader = std::move(reader_);
    // A moved-from std::function has an unspecified value, so this assignment is what makes the
    // check at the top reliable on a second call.
    reader_ = nullptr;
    std::optional<std::string> failure = co_await reader(*body_, limit);
    if (failure) {
        // Drops what was read before the failure, so a truncated body does not appear beside the
        // error.
        body_->clear();
        body_error_ = std::move(failure);
    }
}

void Request::reset(Parts parts, std::optional<std::string> body_error, BodyReader reader) {
    method_ = parts.method;
    method_text_ = parts.method_text;
    target_ = parts.target;
    headers_ = std::move(parts.headers);
    client_.reset();
    content_length_ = parts.content_length;
    body_error_ = std::move(body_error);
    reader_ = std::move(reader);
    params_.clear();
    const auto q = target_.find('?');
    // For "/mcp?session=1" q is 4, giving path "/mcp" and query "session=1". "/mcp?" also sets
    // has_query_, though its query is empty.
    has_query_ = q != std::string_view::npos;
    path_ = target_.substr(0, q);
    query_ = has_query_ ? target_.substr(q + 1) : std::string_view{};
    if (path_.empty()) path_ = "/";
}

std::optional<std::string_view> Request::header(std::string_view name) const {
    for (const auto& [n, v] : headers_) {
        if (iequals(n, name)) return v;
    }
    return std::nullopt;
}

std::optional<std::string_view> Request::cookie(std::string_view name) const {
    for (const auto& [n, v] : headers_) {
        if (!iequals(n, "cookie")) continue;
        // A Cookie header without the name does not end the search; a later one may hold it.
        if (auto found = find_cookie(v, name)) return found;
    }
    return std::nullopt;
}

std::string_view Request::param(std::string_view name) const {
    for (const auto& [n, v] : params_) {
        if (n == name) return v;
    }
    return {};
}

}  // namespace veltrin::net
