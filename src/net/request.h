#pragma once

// The request a handler sees. It refers to the connection's parsed message and is valid for the duration
// of the handler call (the handler is awaited at once by the connection); copy what a spawned task needs.
// Free of Beast and of Asio beyond the coroutine type, so that handler code compiles quickly.
//
// The body is read only when the handler asks for it (read_body, or net::json_body): a request refused on
// its headers alone (a missing key, an unknown session) never has its body buffered, so clients without
// credentials cannot make the server hold bodies.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "async/awaitable.h"
#include "net/url.h"

namespace veltrin::net {

enum class Method { get, head, post, put, delete_, patch, options, other };

// "GET", "POST", ...; "OTHER" for methods the router does not know.
std::string_view method_name(Method method);

struct Peer {
    std::string address;  // "127.0.0.1", "::1"
    std::uint16_t port = 0;
};

class Request {
public:
    Method method() const { return method_; }
    // As received ("GET", "PURGE", ...).
    std::string_view method_text() const { return method_text_; }
    // Path and query as received ("/mcp?session=1").
    std::string_view target() const { return target_; }
    // Path without the query, not decoded ("/" for an empty path).
    std::string_view path() const { return path_; }
    // The query without '?', not decoded; empty when there is none.
    std::string_view query() const { return query_; }
    bool has_query() const { return has_query_; }
    // The first value of `name` (case-insensitive), as received.
    std::optional<std::string_view> header(std::string_view name) const;
    // Every header in received order.
    const std::vector<std::pair<std::string_view, std::string_view>>& headers() const { return headers_; }
    // The first query parameter `name`, percent-decoded ('+' as a space).
    std::optional<std::string> query_param(std::string_view name) const { return query_value(query_, name); }
    // Every query parameter, decoded.
    QueryParams query_params() const { return parse_query(query_); }
    // The cookie `name` from the Cookie header(s).
    std::optional<std::string_view> cookie(std::string_view name) const;
    // The path parameter `name` of the matched route ("/static/:file" → param("file")), percent-decoded;
    // empty when the route has no such parameter.
    std::string_view param(std::string_view name) const;
    // Reads the body once (later calls return at once): at most `limit` bytes, and never more than the
    // server's body limit. A body declared or found longer, or one that could not be read, leaves body()
    // empty and body_error() saying why ("length limit exceeded"); JSON extraction answers 413 then.
    asio::awaitable<void> read_body(std::size_t limit = NO_LIMIT);
    // The body as read so far: empty before read_body.
    const std::string& body() const { return *body_; }
    std::string& body() { return *body_; }
    const std::optional<std::string>& body_error() const { return body_error_; }
    // The Content-Length the client declared, if any.
    std::optional<std::uint64_t> content_length() const { return content_length_; }
    // The client: the connection's peer, unless a layer has said who it is behind a proxy (set_client).
    const Peer& peer() const { return client_ ? *client_ : *peer_; }
    // For this request only (the next one on the connection starts from the peer again).
    void set_client(Peer client) { client_ = std::move(client); }

    // Filled by the server (and by tests that call handlers directly).
    struct Parts {
        Method method = Method::get;
        std::string_view method_text;
        std::string_view target;
        std::vector<std::pair<std::string_view, std::string_view>> headers;
        std::optional<std::uint64_t> content_length;
    };
    static constexpr std::size_t NO_LIMIT = std::numeric_limits<std::size_t>::max();
    // Reads the rest of the body into the string, at most the given number of bytes; returns why it
    // could not (the text of body_error), or nullopt.
    using BodyReader = std::function<asio::awaitable<std::optional<std::string>>(std::string&, std::size_t)>;

    Request(std::string* body, const Peer* peer) : body_(body), peer_(peer) {}
    // A new request. `reader` reads its body when asked; none: the body is *body as given (already read,
    // or empty), and `body_error` says whether reading it failed.
    void reset(Parts parts, std::optional<std::string> body_error, BodyReader reader = {});
    void set_params(std::vector<std::pair<std::string_view, std::string>> params) {
        params_ = std::move(params);
    }

private:
    Method method_ = Method::get;
    std::string_view method_text_;
    std::string_view target_;
    std::string_view path_;
    std::string_view query_;
    bool has_query_ = false;
    std::vector<std::pair<std::string_view, std::string_view>> headers_;
    std::vector<std::pair<std::string_view, std::string>> params_;
    std::optional<std::uint64_t> content_length_;
    std::optional<std::string> body_error_;
    BodyReader reader_;
    std::string* body_;
    const Peer* peer_;
    std::optional<Peer> client_;
};

}  // namespace veltrin::net
