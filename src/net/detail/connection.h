#pragma once

// One HTTP/1.1 connection: read a request within the limits, answer it through the router, repeat while
// the connection is kept alive. A template over the stream so that the fuzz target and the tests can
// drive it through Beast's in-memory stream; the server uses beast::tcp_stream, one thread at a time.

#include <array>
#include <atomic>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "net/beast.h"
#include "net/framing.h"
#include "net/router.h"
#include "net/server.h"
#include "net/sse.h"
#include "util/log.h"

namespace veltrin::net::detail {

// What shutdown needs to reach inside a connection. Touched only on the connection's executor.
struct ConnectionControl {
    bool idle = true;                   // waiting for the first byte of a request
    bool stopping = false;              // the server is shutting down: finish the current request, then close
    std::shared_ptr<SseSource> stream;  // the event stream being written, if any
    // The server's own flag, set the moment shutdown begins. `stopping` follows it only once the posted stop
    // has run on this connection's executor; an answer decided in between must already say it closes.
    const std::atomic<bool>* server_stopping = nullptr;

    bool shutting_down() const { return stopping || (server_stopping && server_stopping->load()); }
};

template <typename Stream>
void set_deadline(Stream& stream, std::chrono::milliseconds d) {
    if constexpr (std::is_same_v<Stream, beast::tcp_stream>) stream.expires_after(d);
}

template <typename Stream>
void clear_deadline(Stream& stream) {
    if constexpr (std::is_same_v<Stream, beast::tcp_stream>) stream.expires_never();
}

template <typename Stream>
void shutdown_send(Stream& stream) {
    beast::error_code ignored;
    if constexpr (std::is_same_v<Stream, beast::tcp_stream>) {
        stream.socket().shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
    }
}

template <typename Stream>
void close_stream(Stream& stream) {
    beast::error_code ignored;
    if constexpr (std::is_same_v<Stream, beast::tcp_stream>) {
        stream.socket().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
        stream.close();
    } else {
        stream.close();
    }
}

inline Method to_method(bhttp::verb verb) {
    switch (verb) {
        case bhttp::verb::get:
            return Method::get;
        case bhttp::verb::head:
            return Method::head;
        case bhttp::verb::post:
            return Method::post;
        case bhttp::verb::put:
            return Method::put;
        case bhttp::verb::delete_:
            return Method::delete_;
        case bhttp::verb::patch:
            return Method::patch;
        case bhttp::verb::options:
            return Method::options;
        default:
            return Method::other;
    }
}

inline std::string_view view(beast::string_view s) { return {s.data(), s.size()}; }

// Writes a complete response (Content-Length already set).
template <typename Stream>
asio::awaitable<boost::system::error_code> write_response(
    Stream& stream, const bhttp::response<bhttp::string_body>& response) {
    auto [ec, n] = co_await bhttp::async_write(stream, response, asio::as_tuple(asio::use_awaitable));
    co_return ec;
}

template <typename Stream>
asio::awaitable<bool> write_plain(Stream& stream, unsigned status, std::string_view content_type,
                                  std::string body, unsigned version, const ServerOptions& options) {
    bhttp::response<bhttp::string_body> out;
    out.version(version);
    out.result(status);
    if (!content_type.empty()) out.set(bhttp::field::content_type, content_type);
    out.body() = std::move(body);
    out.keep_alive(false);
    out.prepare_payload();
    set_deadline(stream, options.write_timeout);
    const auto ec = co_await write_response(stream, out);
    co_return !ec;
}

// After an answer given without reading the request body: stop sending, then read and drop what the
// client still sends for a short while, so that closing does not reset the connection before the client
// has read the answer.
template <typename Stream>
asio::awaitable<void> linger_close(Stream& stream) {
    shutdown_send(stream);
    set_deadline(stream, std::chrono::seconds(2));
    std::size_t drained = 0;
    char scratch[16 * 1024];
    while (drained < 64U * 1024 * 1024) {
        auto [ec, n] =
            co_await stream.async_read_some(asio::buffer(scratch), asio::as_tuple(asio::use_awaitable));
        if (ec) break;
        drained += n;
    }
    close_stream(stream);
}

// False when the request's Transfer-Encoding leaves the end of its body in doubt. Beast reads a body as
// chunked when chunked is the last coding of a field, and otherwise as no body at all: after "identity"
// or "chunked, gzip" the body would be read as the next request. Only what both readings agree on passes.
template <typename Parser>
bool framing_certain(const Parser& parser) {
    const auto& message = parser.get();
    const auto fields = message.equal_range(bhttp::field::transfer_encoding);
    if (fields.first == fields.second) return true;
    std::vector<std::string_view> values;
    for (auto it = fields.first; it != fields.second; ++it) values.push_back(view(it->value()));
    const bool has_length = message.find(bhttp::field::content_length) != message.end();
    return parser.chunked() && transfer_encoding_acceptable(values, has_length, message.version());
}

// Writes the event stream until it ends, the client leaves or the server closes it. Each event is one
// chunk, ended by the last chunk; without `chunked` (HTTP/1.0) events go out as they are and the closing
// of the connection ends the stream.
template <typename Stream>
asio::awaitable<void> write_events(Stream& stream, SseSource& source, const ServerOptions& options,
                                   bool chunked) {
    using namespace asio::experimental::awaitable_operators;  // NOLINT(google-build-using-namespace): `||`
    auto executor = co_await asio::this_coro::executor;
    asio::steady_timer timer(executor);
    const auto& keep_alive = source.options().keep_alive;
    const std::chrono::milliseconds period =
        keep_alive ? std::max(*keep_alive, std::chrono::milliseconds(1)) : std::chrono::milliseconds(0);
    const std::string keep_alive_text =
        source.options().keep_alive_text.empty()
            ? std::string(":\n\n")
            : format_sse(SseEvent::comment_line(source.options().keep_alive_text));
    for (;;) {
        std::string text;
        if (keep_alive) {
            timer.expires_after(period);
            auto next = source.next();
            auto tick = timer.async_wait(asio::use_awaitable);
            auto which = co_await (std::move(next) || std::move(tick));
            if (which.index() == 0) {
                auto& event = std::get<0>(which);
                if (!event) break;
                text = format_sse(*event);
            } else {
                text = keep_alive_text;
            }
        } else {
            auto event = co_await source.next();
            if (!event) break;
            text = format_sse(*event);
        }
        set_deadline(stream, options.write_timeout);
        boost::system::error_code ec;
        if (chunked) {
            auto [error, n] = co_await asio::async_write(stream, bhttp::make_chunk(asio::buffer(text)),
                                                         asio::as_tuple(asio::use_awaitable));
            ec = error;
        } else {
            auto [error, n] =
                co_await asio::async_write(stream, asio::buffer(text), asio::as_tuple(asio::use_awaitable));
            ec = error;
        }
        if (ec) co_return;
    }
    if (!chunked) co_return;
    set_deadline(stream, options.write_timeout);
    co_await asio::async_write(stream, bhttp::make_chunk_last(), asio::as_tuple(asio::use_awaitable));
}

// Completes when the client closes its side (or the connection fails). Bytes it sends meanwhile are
// dropped.
template <typename Stream>
asio::awaitable<void> wait_client_gone(Stream& stream) {
    char scratch[512];
    for (;;) {
        auto [ec, n] =
            co_await stream.async_read_some(asio::buffer(scratch), asio::as_tuple(asio::use_awaitable));
        if (ec) co_return;
    }
}

template <typename Stream>
asio::awaitable<void> serve_stream(Stream& stream, std::shared_ptr<SseSource> source,
                                   const ServerOptions& options, bool chunked) {
    using namespace asio::experimental::awaitable_operators;  // NOLINT(google-build-using-namespace): `||`
    try {
        auto writing = write_events(stream, *source, options, chunked);
        auto watching = wait_client_gone(stream);
        // The watch starts first, while the stream has no deadline: a read started after the first event's
        // write would keep that write's deadline (a pending read's timer is not moved by later writes) and
        // end a quiet stream after write_timeout.
        co_await (std::move(watching) || std::move(writing));
    } catch (const std::exception& e) {
        log::debug("event stream ended: {}", e.what());
    }
    // Dropping the source drops the receiver: producers see their sends fail from now on.
    source->close();
}

using RequestParser = bhttp::request_parser<bhttp::string_body>;

// The longest unread body that is read and dropped after the answer so that the connection can stay open;
// a longer one (or one without a declared length) closes the connection instead.
inline constexpr std::size_t DISCARDED_BODY_LIMIT = 64 * 1024;

// Reads the rest of the request's body into `into`, at most `limit` bytes. Returns why it could not, or
// nullopt. A declared length above the limit is refused before anything is read; a chunked body stops
// at the limit. `lost` is set when the connection failed (the client left, a deadline passed): nothing can
// be answered then.
template <typename Stream>
asio::awaitable<std::optional<std::string>> read_request_body(Stream& stream, beast::flat_buffer& buffer,
                                                              RequestParser& parser,
                                                              const ServerOptions& options, std::size_t limit,
                                                              std::string& into, bool& lost) {
    static constexpr const char* TOO_LONG = "length limit exceeded";
    if (auto length = parser.content_length(); length && *length > limit) co_return TOO_LONG;
    parser.body_limit(limit);
    // The client waits for our go-ahead only now that the body is wanted: a request refused on its headers
    // never makes it send the body.
    if (beast::iequals(parser.get()[bhttp::field::expect], "100-continue")) {
        bhttp::response<bhttp::empty_body> go_on{bhttp::status::continue_, parser.get().version()};
        set_deadline(stream, options.write_timeout);
        auto [ec, n] = co_await bhttp::async_write(stream, go_on, asio::as_tuple(asio::use_awaitable));
        if (ec) {
            lost = true;
            co_return ec.message();
        }
    }
    set_deadline(stream, options.body_timeout);
    auto [ec, n] = co_await bhttp::async_read(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
    if (ec == bhttp::error::body_limit) co_return TOO_LONG;
    if (ec) {
        lost = true;
        co_return ec.message();
    }
    into = std::move(parser.get().body());
    co_return std::nullopt;
}

// The version of the answers written before a request's own is known: its head could not be read.
inline constexpr unsigned HTTP_1_1 = 11;

// Waits for the first byte of the next request. False when the connection ends instead: the client left,
// it stayed idle too long, or shutdown began (an idle connection is what shutdown closes at once).
template <typename Stream>
asio::awaitable<bool> wait_for_request(Stream& stream, beast::flat_buffer& buffer,
                                       const ServerOptions& options, ConnectionControl& control) {
    control.idle = true;
    if (control.shutting_down()) co_return false;
    if (buffer.size() == 0) {
        set_deadline(stream, options.idle_timeout);
        auto [ec, n] = co_await stream.async_read_some(
            buffer.prepare(std::min<std::size_t>(buffer.max_size() - buffer.size(), 16 * 1024)),
            asio::as_tuple(asio::use_awaitable));
        if (ec) co_return false;
        buffer.commit(n);
    }
    control.idle = false;
    co_return true;
}

// Reads a request's head into `parser`. False when there is none to answer: the connection has been
// answered with an error and ended, or the client left.
template <typename Stream>
asio::awaitable<bool> read_request_head(Stream& stream, beast::flat_buffer& buffer, RequestParser& parser,
                                        const ServerOptions& options) {
    set_deadline(stream, options.header_timeout);
    auto [ec, n] =
        co_await bhttp::async_read_header(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
    if (ec == bhttp::error::body_limit) {
        // The declared length is too large: answer before anything else runs.
        const bool written = co_await write_plain(stream, 413, "text/plain; charset=utf-8",
                                                  "length limit exceeded", HTTP_1_1, options);
        if (written) co_await linger_close(stream);
        co_return false;
    }
    if (ec == bhttp::error::header_limit) {
        co_await write_plain(stream, 431, {}, {}, HTTP_1_1, options);
        co_return false;
    }
    if (ec == beast::error::timeout || ec == bhttp::error::end_of_stream || ec == asio::error::eof ||
        ec == asio::error::operation_aborted || ec == asio::error::connection_reset) {
        co_return false;
    }
    if (ec) {
        co_await write_plain(stream, 400, {}, {}, HTTP_1_1, options);
        co_return false;
    }
    if (!framing_certain(parser)) {
        // Where this body ends is open to two readings: never read it, or a next request out of it.
        if (co_await write_plain(stream, 400, {}, {}, HTTP_1_1, options)) co_await linger_close(stream);
        co_return false;
    }
    co_return true;
}

// The request as handlers see it; its views point into the parser's message.
inline Request::Parts request_parts(const RequestParser& parser) {
    const auto& message = parser.get();
    Request::Parts parts;
    parts.method = to_method(message.method());
    parts.method_text = view(message.method_string());
    parts.target = view(message.target());
    parts.headers.reserve(16);
    for (const auto& field : message)
        parts.headers.emplace_back(view(field.name_string()), view(field.value()));
    if (auto length = parser.content_length()) parts.content_length = *length;
    return parts;
}

// Answers with the handler's event stream, then ends the connection: a stream is always its last answer.
template <typename Stream>
asio::awaitable<void> write_stream_answer(Stream& stream, beast::flat_buffer& buffer, Response& response,
                                          unsigned version, bool head_only, const ServerOptions& options,
                                          ConnectionControl& control) {
    // HTTP/1.0 has no chunked coding: its stream is delimited by the closing of the connection.
    const bool chunked = version >= HTTP_1_1;
    bhttp::response<bhttp::empty_body> head;
    head.version(version);
    head.result(response.status);
    for (const auto& [name, value] : response.headers) head.insert(name, value);
    if (chunked) head.chunked(true);
    if (!chunked || head_only) head.set(bhttp::field::connection, "close");
    bhttp::response_serializer<bhttp::empty_body> serializer(head);
    set_deadline(stream, options.write_timeout);
    auto [ec, n] =
        co_await bhttp::async_write_header(stream, serializer, asio::as_tuple(asio::use_awaitable));
    if (head_only) {
        // The stream's header is the whole answer to HEAD: its events would be the body HEAD never has.
        // Closing the source tells its producers at once.
        response.stream->close();
        close_stream(stream);
        co_return;
    }
    if (ec) co_return;
    clear_deadline(stream);
    // A stream reads nothing more but may live for hours: give back the read buffer (16 KiB).
    buffer.clear();
    buffer.shrink_to_fit();
    control.stream = response.stream;
    // Shutdown may have begun while the handler ran: such a stream ends at once.
    if (control.shutting_down()) response.stream->close();
    co_await serve_stream(stream, std::move(response.stream), options, chunked);
    control.stream.reset();
    close_stream(stream);
}

// Answers with a complete response. True when the connection is ready for the next request; otherwise it
// has been ended (or lost).
template <typename Stream>
asio::awaitable<bool> write_answer(Stream& stream, beast::flat_buffer& buffer, RequestParser& parser,
                                   Response& response, bool keep_alive, bool head_only,
                                   const ServerOptions& options, bool& connection_lost) {
    // A body the handler left unread stands between this request and the next one: a short one with a
    // declared length is read and dropped after the answer, anything else closes the connection.
    bool drain_body = false;
    bool body_unread = false;
    if (!parser.is_done()) {
        const auto length = parser.content_length();
        drain_body = keep_alive && length && *length <= DISCARDED_BODY_LIMIT &&
                     !beast::iequals(parser.get()[bhttp::field::expect], "100-continue");
        body_unread = !drain_body;
        if (body_unread) keep_alive = false;
    }

    bhttp::response<bhttp::string_body> out;
    out.version(parser.get().version());
    out.result(response.status);
    for (const auto& [name, value] : response.headers) out.insert(name, value);
    out.body() = std::move(response.body);
    out.keep_alive(keep_alive);
    out.prepare_payload();
    if (head_only) out.body().clear();
    set_deadline(stream, options.write_timeout);
    if (co_await write_response(stream, out)) co_return false;
    if (!keep_alive) {
        if (body_unread) {
            co_await linger_close(stream);
        } else {
            close_stream(stream);
        }
        co_return false;
    }
    if (drain_body) {
        std::string dropped;
        auto failure = co_await read_request_body(stream, buffer, parser, options, DISCARDED_BODY_LIMIT,
                                                  dropped, connection_lost);
        if (failure) {
            close_stream(stream);
            co_return false;
        }
    }
    co_return true;
}

// Reads requests, answers each through the router, and goes on while the connection is kept alive.
template <typename Stream>
asio::awaitable<void> serve_connection(Stream& stream, const Router& router, const ServerOptions& options,
                                       ConnectionControl& control, const Peer& peer) {
    const std::size_t body_limit = router.body_limit().value_or(options.body_limit);
    beast::flat_buffer buffer(options.header_limit + 64 * 1024);
    std::string body_storage;
    Request request(&body_storage, &peer);
    for (;;) {
        if (!co_await wait_for_request(stream, buffer, options, control)) break;

        RequestParser parser;
        parser.header_limit(static_cast<std::uint32_t>(options.header_limit));
        parser.body_limit(body_limit);
        if (!co_await read_request_head(stream, buffer, parser, options)) co_return;
        const unsigned version = parser.get().version();
        bool keep_alive = parser.get().keep_alive();

        Request::BodyReader reader;
        bool connection_lost = false;
        if (!parser.is_done()) {
            reader = [&stream, &buffer, &parser, &options, &connection_lost, body_limit](
                         std::string& into,
                         std::size_t limit) -> asio::awaitable<std::optional<std::string>> {
                return read_request_body(stream, buffer, parser, options, std::min(limit, body_limit), into,
                                         connection_lost);
            };
        }
        request.reset(request_parts(parser), std::nullopt, std::move(reader));

        Response response;
        try {
            const Handler& handler = router.resolve(request);
            response = co_await handler(request);
        } catch (const std::exception& e) {
            log::error("HTTP handler failed: {}", e.what());
            response = Response::empty(500);
        }

        // The body is not needed any more: an idle connection holds no memory for it.
        body_storage = std::string();
        if (connection_lost) {
            close_stream(stream);
            co_return;
        }
        keep_alive = keep_alive && !control.shutting_down();
        const bool head_only = request.method() == Method::head;
        if (response.stream) {
            co_await write_stream_answer(stream, buffer, response, version, head_only, options, control);
            co_return;
        }
        if (!co_await write_answer(stream, buffer, parser, response, keep_alive, head_only, options,
                                   connection_lost)) {
            co_return;
        }
    }
    close_stream(stream);
}

}  // namespace veltrin::net::detail
