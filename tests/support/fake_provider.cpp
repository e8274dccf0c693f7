#include "support/fake_provider.h"

#include <fmt/format.h>
#include <sys/socket.h>

#include <algorithm>
#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <thread>

#include "util/json_text.h"
#include "util/strict_json.h"
#include "util/utf8.h"

namespace veltrin::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = asio::ip::tcp;

namespace {

// Changes ASCII letters only and ignores the locale, so bytes of multi-byte text pass through
// unaltered.
std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    return out;
}

// The third argument turns parse exceptions off: invalid text yields a discarded value, which
// becomes nullopt here along with arrays, numbers and other non-objects.
std::optional<nlohmann::json> parse_body(const std::string& body) {
    auto doc = nlohmann::json::parse(body, nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
    return doc;
}

// The content of the first message with that role, if it is text.
std::string message_content(const nlohmann::json& doc, std::string_view role) {
    if (!doc.contains("messages") || !doc["messages"].is_array()) return {};
    for (const auto& m : doc["messages"]) {
        if (m.is_object() && m.value("role", "") == role && m.contains("content") &&
            m["content"].is_string()) {
            return m["content"].get<std::string>();
        }
    }
    return {};
}

// Ten bytes cut by 4 give pieces of 4, 4 and 2, as substr stops at the end. With chunk_bytes 0 an
// empty body still gives one empty piece; with any other size it gives none.
std::vector<std::string> cut(std::string_view body, std::size_t chunk_bytes) {
    std::vector<std::string> pieces;
    if (chunk_bytes == 0) {
        pieces.emplace_back(body);
        return pieces;
    }
    for (std::size_t at = 0; at < body.size(); at += chunk_bytes)
        pieces.emplace_back(body.substr(at, chunk_bytes));
    return pieces;
}

// The reason phrase for the status line. A status not listed still gets a non-empty phrase, so a
// test may script any number.
std::string_view reason(int status) {
    switch (status) {
        case 200:
            return "OK";
        case 400:
            return "Bad Request";
        case 401:
            return "Unauthorized";
        case 402:
            return "Payment Required";
        case 403:
            return "Forbidden";
        case 404:
            return "Not Found";
        case 408:
            return "Request Timeout";
        case 413:
            return "Payload Too Large";
        case 429:
            return "Too Many Requests";
        case 500:
            return "Internal Server Error";
        case 502:
            return "Bad Gateway";
        case 503:
            return "Service Unavailable";
        default:
            return "Status";
    }
}

}  // namespace

// ---- RecordedRequest ----

std::string RecordedRequest::header(std::string_view name) const {
    const std::string wanted = lower(name);
    for (const auto& [k, v] : headers) {
        if (lower(k) == wanted) return v;
    }
    return {};
}

bool RecordedRequest::has_header(std::string_view name) const {
    const std::string wanted = lower(name);
    return std::any_of(headers.begin(), headers.end(),
                       [&](const auto& h) { return lower(h.first) == wanted; });
}

namespace {

// The chat fields read with the program's own typed reader, which builds no tree: a benchmark's provider
// reads thousands of requests on one thread. Fails (and the library's reading decides) on anything
// unusual: a type other than expected, a duplicate key, invalid JSON.
class ChatSink : public strict_json::Sink {
public:
    // Keeps a reference and writes through it while decoding, so the Chat must outlive the sink.
    explicit ChatSink(RecordedRequest::Chat& chat) : chat_(chat) {}

    // The order of the fields is part of the contract: string() and boolean() know them by index
    // alone. In a message role is 0 and content 1; in the request model is 0, messages 1 and
    // stream 2. Reordering here means changing those numbers too.
    static const strict_json::Schema& schema() {
        using strict_json::Field;
        using strict_json::Presence;
        using strict_json::Schema;
        static const auto message =
            Schema::structure("Message", {Field{"role", Schema::string(), Presence::Optional},
                                          Field{"content", Schema::string(), Presence::Optional}});
        static const auto request = Schema::structure(
            "ChatRequest", {Field{"model", Schema::string(), Presence::Optional},
                            Field{"messages", Schema::sequence(message), Presence::Optional},
                            Field{"stream", Schema::boolean(), Presence::Optional}});
        return *request;
    }

    // Clears what the previous message left behind, so that a message without a role or content
    // cannot inherit one.
    void begin_struct(const strict_json::Schema& schema) override {
        in_message_ = schema.name() == "Message";
        role_.clear();
        content_.reset();
        field_ = NONE;
    }
    void field(std::size_t index) override { field_ = index; }
    // The choice waits until the message ends because "content" may come before "role" in the
    // JSON. For the outer request in_message_ is false by then, so nothing happens.
    void end_struct() override {
        if (!in_message_) return;
        // The first message of each role with text content, as the library-based reading takes it.
        if (content_ && role_ == "system" && !system_seen_) {
            chat_.system_message = *content_;
            system_seen_ = true;
        }
        if (content_ && role_ == "user" && !user_seen_) {
            chat_.user_message = *content_;
            user_seen_ = true;
        }
        // Back to the request level: without this, a "model" that follows "messages" would be
        // taken as a message's role, since both have index 0.
        in_message_ = false;
        field_ = NONE;
    }
    void string(std::string_view value) override {
        if (in_message_) {
            if (field_ == 0) role_ = value;
            if (field_ == 1) content_ = std::string(value);
        } else if (field_ == 0) {
            chat_.model = value;
        }
    }
    void boolean(bool value) override {
        if (!in_message_ && field_ == 2) chat_.stream = value;
    }

private:
    // Matches no field, as the largest index in the schemas is 2.
    static constexpr std::size_t NONE = 99;
    RecordedRequest::Chat& chat_;
    bool in_message_ = false;
    std::size_t field_ = NONE;
    std::string role_;
    std::optional<std::string> content_;
    bool system_seen_ = false;
    bool user_seen_ = false;
};

}  // namespace

// Tries the typed reader first and falls back to the JSON library when that fails. A body that is
// no JSON object gives an empty Chat.
RecordedRequest::Chat RecordedRequest::chat() const {
    Chat chat;
    ChatSink sink(chat);
    if (strict_json::decode(body, ChatSink::schema(), sink)) return chat;
    // The sink may have filled some fields before the decoding failed; they must not mix with the
    // second reading.
    chat = Chat{};
    const auto doc = parse_body(body);
    if (!doc) return chat;
    if (doc->contains("model") && (*doc)["model"].is_string())
        chat.model = (*doc)["model"].get<std::string>();
    chat.system_message = message_content(*doc, "system");
    chat.user_message = message_content(*doc, "user");
    chat.stream = doc->contains("stream") && (*doc)["stream"].is_boolean() && (*doc)["stream"].get<bool>();
    return chat;
}

// Each of these four parses the whole body again. Code that needs several values should call
// chat() once.
std::string RecordedRequest::model() const { return chat().model; }
std::string RecordedRequest::system_message() const { return chat().system_message; }
std::string RecordedRequest::user_message() const { return chat().user_message; }
bool RecordedRequest::stream() const { return chat().stream; }

bool RecordedRequest::is_split_request() const { return is_split_message(user_message()); }
// Compares an exact byte prefix, trailing space included, so the planner's prompt and this text
// have to change together.
bool RecordedRequest::is_split_message(std::string_view user) { return user.starts_with("将查询拆分成 "); }

// ---- Reply ----

Reply Reply::json(std::string_view content) {
    Reply r;
    nlohmann::json doc = {
        {"choices", nlohmann::json::array({{{"index", 0},
                                            {"message", {{"role", "assistant"}, {"content", content}}},
                                            {"finish_reason", "stop"}}})}};
    // The replace handler puts U+FFFD in place of invalid UTF-8, where the default would throw.
    // The same holds for the other dump calls below.
    r.pieces.push_back(doc.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    return r;
}

// Builds the events first and decides afterwards how they are divided into pieces, so chunk_bytes
// never changes the body's bytes, only where the HTTP chunks end.
Reply Reply::sse(const std::vector<std::string>& deltas, std::size_t chunk_bytes, bool done) {
    std::vector<std::string> events;
    for (const auto& d : deltas) {
        nlohmann::json doc = {
            {"choices", nlohmann::json::array({{{"index", 0}, {"delta", {{"content", d}}}}})}};
        events.push_back("data: " + doc.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) +
                         "\n\n");
    }
    if (done) events.emplace_back("data: [DONE]\n\n");
    Reply r;
    r.content_type = "text/event-stream";
    r.chunked = true;
    if (chunk_bytes == 0) {
        r.pieces = std::move(events);
    } else {
        // The events are joined before cutting, so a piece may end inside an event or hold parts
        // of two; this exercises a reader that must reassemble lines.
        std::string body;
        for (const auto& e : events) body += e;
        r.pieces = cut(body, chunk_bytes);
    }
    return r;
}

Reply Reply::raw_stream(std::string_view body, std::size_t chunk_bytes) {
    Reply r;
    r.content_type = "text/event-stream";
    r.chunked = true;
    r.pieces = cut(body, chunk_bytes);
    return r;
}

Reply Reply::status_body(int status, std::string body, std::string content_type) {
    Reply r;
    r.status = status;
    r.content_type = std::move(content_type);
    r.pieces.push_back(std::move(body));
    return r;
}

// chunk_bytes matters only for a streamed answer; a JSON answer is one piece whatever its value.
Reply Reply::answer(const RecordedRequest& request, std::string_view content, std::size_t chunk_bytes) {
    if (!request.stream()) return json(content);
    if (chunk_bytes == 0) {
        // A few deltas, so that the reader really joins pieces.
        std::vector<std::string> deltas;
        const std::size_t third = content.size() / 3;
        std::size_t at = 0;
        for (int i = 0; i < 3 && at < content.size(); ++i) {
            // The last round takes the rest: 10 ASCII bytes become 3, 3 and 4. Two ASCII bytes
            // give a third of 0, hence two empty deltas and then both bytes.
            std::size_t len = i == 2 ? content.size() - at : third;
            // Never split inside a UTF-8 sequence: a delta is always whole text.
            while (at + len < content.size() &&
                   (static_cast<unsigned char>(content[at + len]) & 0xC0) == 0x80)
                ++len;
            deltas.emplace_back(content.substr(at, len));
            at += len;
        }
        // Empty content skips the loop; one empty delta keeps a content event ahead of "[DONE]".
        if (deltas.empty()) deltas.emplace_back();
        return sse(deltas);
    }
    return sse({std::string(content)}, chunk_bytes);
}

Reply Reply::planner(const RecordedRequest& request, const std::vector<std::string>& sub_questions) {
    // The array is turned into text and then travels as the message's content string, so the
    // client has to parse JSON twice. No sub-questions give "[]".
    nlohmann::json array = sub_questions;
    return answer(request, array.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

Reply Reply::dropped() {
    Reply r;
    r.drop = true;
    return r;
}

// ---- server ----

struct FakeProvider::Impl {
    // Declared first, and so destroyed last among the members: the acceptor and the strand refer
    // to it.
    asio::io_context ioc;
    tcp::acceptor acceptor{ioc};
    // The accept loop and the close at destruction touch the acceptor from several threads of `ioc`:
    // the strand keeps them apart.
    asio::strand<asio::io_context::executor_type> accept_strand{asio::make_strand(ioc)};
    std::vector<std::thread> threads;
    std::uint16_t port = 0;

    // Guards recorded, count, recording and open. It is separate from handler_mutex, so a handler
    // may call requests() or request_count() without deadlock.
    mutable std::mutex mutex;
    // Signalled both when a request arrives and when a connection closes; each waiter checks its
    // own condition again.
    mutable std::condition_variable arrived;
    Handler handler;
    std::mutex handler_mutex;  // handler calls are serialised
    std::vector<RecordedRequest> recorded;
    std::size_t count = 0;
    bool recording = true;

    std::atomic<std::size_t> accepted{0};
    std::atomic<std::size_t> in_flight{0};
    std::atomic<std::size_t> max_in_flight{0};
    std::size_t open = 0;  // under mutex
    std::atomic<std::size_t> cut{0};
    Observer observer;

    asio::awaitable<void> accept_loop();
    asio::awaitable<void> serve(tcp::socket socket, std::size_t number);
    asio::awaitable<bool> answer(tcp::socket& socket, Reply reply);

    void observe(std::string_view what, std::size_t number) const {
        if (observer) observer(what, number);
    }
    // The lock is released before the observer runs, so the observer may query the provider. No
    // waiter is woken, because one more open connection cannot satisfy a wait for "at most n".
    void opened(std::size_t number) {
        {
            std::lock_guard lock(mutex);
            ++open;
        }
        observe("open", number);
    }
    void closed(std::size_t number) {
        {
            std::lock_guard lock(mutex);
            --open;
        }
        observe("close", number);
        arrived.notify_all();
    }

    // The request is counted and announced before the handler runs, so wait_for_requests() can
    // return while the reply is still being made or held at a gate.
    Reply handle(const RecordedRequest& request) {
        {
            std::lock_guard lock(mutex);
            ++count;
            if (recording) recorded.push_back(request);
        }
        arrived.notify_all();
        // The handler runs on this server thread and blocks it until it returns. It must not call
        // set_handler(), which takes the same non-recursive mutex. An unset handler answers with
        // empty content.
        std::lock_guard lock(handler_mutex);
        try {
            return handler ? handler(request) : Reply::json("");
        } catch (const std::exception& e) {
            // A broken script shows up as a server error rather than ending the test process.
            return Reply::status_body(500, std::string("fake provider handler threw: ") + e.what());
        }
    }
};

asio::awaitable<void> FakeProvider::Impl::accept_loop() {
    for (;;) {
        // Each connection on a strand of its own: a reply races the client's closing on it.
        auto [ec, socket] =
            co_await acceptor.async_accept(asio::make_strand(ioc), asio::as_tuple(asio::use_awaitable));
        // The acceptor was closed, which is the normal end of this loop.
        if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
        if (ec) continue;  // e.g. EMFILE under load: keep serving the others
        const std::size_t number = accepted.fetch_add(1) + 1;
        // Sends small writes at once instead of letting the kernel merge them, so that paced
        // pieces leave separately.
        socket.set_option(tcp::no_delay(true));
        // Taken before the socket is moved away in the co_spawn call below.
        auto exec = socket.get_executor();
        // Must precede the spawn: another thread could otherwise finish the session and report
        // "close" before "open".
        opened(number);
        // Runs whether serve() returns or throws, so the count of open connections falls in both
        // cases.
        auto on_end = [this, number](const std::exception_ptr&) { closed(number); };
        asio::co_spawn(exec, serve(std::move(socket), number), std::move(on_end));
    }
}

namespace {

// Completes when the client has closed its side of the connection (or it failed). Bytes of a next request
// are no close: then it waits until cancelled.
asio::awaitable<void> client_gone(tcp::socket& socket) {
    for (;;) {
        auto [ec] = co_await socket.async_wait(tcp::socket::wait_read, asio::as_tuple(asio::use_awaitable));
        if (ec) co_return;
        // A look that never blocks the thread: a readiness report may be stale.
        char byte = 0;
        // MSG_PEEK leaves the byte in the kernel's queue, where the next async_read finds it. A
        // result of 0 means the client has ended its sending side, which counts as gone.
        const ssize_t n = ::recv(socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
        if (n == 0) co_return;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
        if (n < 0) co_return;
        // Unread data keeps the socket readable, so waiting for readiness again would return at
        // once and spin.
        break;
    }
    // This timer never expires; the wait ends when the finished answer cancels it through `||` in
    // serve().
    asio::steady_timer never(socket.get_executor(), asio::steady_timer::time_point::max());
    co_await never.async_wait(asio::use_awaitable);
}

}  // namespace

asio::awaitable<void> FakeProvider::Impl::serve(tcp::socket socket, std::size_t number) {
    using namespace asio::experimental::awaitable_operators;  // NOLINT(google-build-using-namespace): `||`
    // Lives across requests because a read may take in bytes of the next request, which the next
    // round must see.
    beast::flat_buffer buffer;
    for (;;) {
        // A parser handles a single message, so every request needs a new one.
        bhttp::request_parser<bhttp::string_body> parser;
        // Raises Beast's much smaller defaults to 256 MiB of body and 1 MiB of headers. A larger
        // request makes the read fail and ends the connection.
        parser.body_limit(256 * 1024 * 1024);
        parser.header_limit(1024 * 1024);
        auto [ec, n] =
            co_await bhttp::async_read(socket, buffer, parser, asio::as_tuple(asio::use_awaitable));
        // Also the usual way out when the client closes between two requests; the socket closes as
        // the coroutine's frame is destroyed.
        if (ec) co_return;
        auto msg = parser.release();

        RecordedRequest request;
        request.method = std::string(msg.method_string());
        request.target = std::string(msg.target());
        for (const auto& field : msg) {
            request.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
        }
        request.body = std::move(msg.body());
        const bool keep_alive = msg.keep_alive();

        // Answering "Expect: 100-continue" is not needed: the engine sends an empty Expect header.
        const auto now = in_flight.fetch_add(1) + 1;
        // Raises the maximum without a lock. A failed exchange reloads `seen`: if the maximum is 4
        // and two threads bring 5 and 6, and 6 is stored first, the other sees 6 and stops, so the
        // value never falls.
        auto seen = max_in_flight.load();
        while (now > seen && !max_in_flight.compare_exchange_weak(seen, now)) {
        }
        observe("request", number);
        Reply reply = handle(request);
        // Read now, since the reply is moved into the coroutine on the next line.
        const bool close = reply.close;
        auto answering = answer(socket, std::move(reply));
        auto watching = client_gone(socket);
        // Both run on the connection's strand; the first to finish cancels the other. Index 0
        // means answer() ended, with its own result, and index 1 that the client left first.
        auto outcome = co_await (std::move(answering) || std::move(watching));
        bool ok = false;
        if (outcome.index() == 0) {
            ok = std::get<0>(outcome);
        } else {
            // A scripted drop or a failed write ends as index 0 with false, so neither is counted
            // here.
            cut.fetch_add(1);
            observe("cut", number);
        }
        in_flight.fetch_sub(1);
        // After an incomplete answer the client could not tell where the next one starts, so the
        // connection cannot be reused.
        if (!ok || !keep_alive || close) {
            boost::system::error_code ignored;
            socket.shutdown(tcp::socket::shutdown_both, ignored);
            socket.close(ignored);
            co_return;
        }
    }
}

// Works in a fixed order: gate, delay, drop, interim responses, head and pieces, trailers. True
// means the whole response was written; false tells serve() to close the connection.
asio::awaitable<bool> FakeProvider::Impl::answer(tcp::socket& socket, Reply reply) {
    asio::steady_timer timer(socket.get_executor());
    if (reply.gate) {
        // A Gate is a plain flag that cannot wake a coroutine, so it is polled every 2 ms. The
        // timer wait leaves the thread free for other connections and ends with an error when the
        // client's leaving cancels it.
        while (!reply.gate->is_open()) {
            timer.expires_after(std::chrono::milliseconds(2));
            auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
            if (ec) co_return false;
        }
    }
    // The delay starts counting once the gate is open, not when the request arrives.
    if (reply.delay.count() > 0) {
        timer.expires_after(reply.delay);
        auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
        if (ec) co_return false;
    }
    if (reply.drop) co_return false;

    if (reply.interim_responses > 0) {
        const std::string_view hint = "HTTP/1.1 103 Early Hints\r\nLink: </style.css>; rel=preload\r\n\r\n";
        std::string hints;
        for (std::size_t i = 0; i < reply.interim_responses; ++i) {
            hints += hint;
            // Joins the hints into writes of about 64 KiB. One hint is 61 bytes, so 2000 of them
            // go out as 1075 and then 925; the second condition flushes the remainder.
            if (hints.size() >= 65536 || i + 1 == reply.interim_responses) {
                auto [ec, n] = co_await asio::async_write(socket, asio::buffer(hints),
                                                          asio::as_tuple(asio::use_awaitable));
                if (ec) co_return false;
                hints.clear();
            }
        }
    }

    std::size_t total = 0;
    // Counts every piece, even those that drop_after_pieces will hold back, so that the
    // Content-Length promises more than arrives.
    for (const auto& p : reply.pieces) total += p.size();
    std::string head = fmt::format("HTTP/1.1 {} {}\r\nContent-Type: {}\r\n", reply.status,
                                   reason(reply.status), reply.content_type);
    if (reply.close) head += "Connection: close\r\n";
    if (reply.chunked) {
        head += "Transfer-Encoding: chunked\r\nCache-Control: no-cache\r\n\r\n";
    } else {
        head += fmt::format("Content-Length: {}\r\n\r\n", total);
    }
    // The head goes out with the first piece unless pieces are paced apart.
    std::string out = std::move(head);
    for (std::size_t i = 0; i < reply.pieces.size(); ++i) {
        // With 0 the loop ends before any write, and the block after it sends the head alone.
        // Empty pieces count towards the limit as well.
        if (reply.drop_after_pieces && i >= *reply.drop_after_pieces) break;
        const auto& piece = reply.pieces[i];
        if (reply.chunked) {
            if (piece.empty()) continue;  // an empty chunk would end the body
            // The chunk size is hexadecimal: a piece of 26 bytes is announced as "1a".
            out += fmt::format("{:x}\r\n", piece.size());
            out += piece;
            out += "\r\n";
        } else {
            out += piece;
        }
        auto [ec, n] =
            co_await asio::async_write(socket, asio::buffer(out), asio::as_tuple(asio::use_awaitable));
        if (ec) co_return false;
        // The buffer only refers to `out`, so it may be cleared once the write has completed. From
        // here on the head is gone and `out` holds one piece at a time.
        out.clear();
        if (reply.piece_delay.count() > 0 && i + 1 < reply.pieces.size()) {
            timer.expires_after(reply.piece_delay);
            auto [tec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
            if (tec) co_return false;
        }
    }
    if (reply.drop_after_pieces) {
        // The body is cut short: whatever was promised (a length or a final chunk) never arrives.
        if (!out.empty()) {
            auto [ec, n] =
                co_await asio::async_write(socket, asio::buffer(out), asio::as_tuple(asio::use_awaitable));
            (void)ec;
        }
        co_return false;
    }
    // The zero-size chunk ends the data, trailer lines may follow, and the blank line after them
    // ends the message.
    if (reply.chunked) {
        out += "0\r\n";
        // Trailer lines of about 1 KB each, written a block at a time.
        const std::string line = "X-Trailer-Padding: " + std::string(1000, 'a') + "\r\n";
        // Whole lines are sent, so the amount is rounded up: a line has 1021 bytes, and
        // trailer_bytes of 1500 gives two lines, 2042 bytes.
        for (std::size_t sent = 0; sent < reply.trailer_bytes; sent += line.size()) {
            out += line;
            if (out.size() >= 65536) {
                auto [ec, n] = co_await asio::async_write(socket, asio::buffer(out),
                                                          asio::as_tuple(asio::use_awaitable));
                if (ec) co_return false;
                out.clear();
            }
        }
        out += "\r\n";
    }
    // Sends the end of a chunked body, or the head of a reply that had no pieces. After an
    // ordinary sized body nothing is left.
    if (!out.empty()) {
        auto [ec, n] =
            co_await asio::async_write(socket, asio::buffer(out), asio::as_tuple(asio::use_awaitable));
        if (ec) co_return false;
    }
    co_return true;
}

// The socket is listening before the constructor returns, so a client may connect at once. A
// failure to open, bind or listen throws from here.
FakeProvider::FakeProvider(Handler handler, unsigned threads, std::uint16_t port)
    : impl_(std::make_unique<Impl>()) {
    impl_->handler = std::move(handler);
    tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), port);
    impl_->acceptor.open(endpoint.protocol());
    impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
    impl_->acceptor.bind(endpoint);
    impl_->acceptor.listen(4096);
    // Asked from the socket because port 0 lets the system choose a free one.
    impl_->port = impl_->acceptor.local_endpoint().port();
    auto on_end = [](const std::exception_ptr&) {};
    // Gives the context work before the threads enter run(), which would otherwise return
    // immediately.
    asio::co_spawn(impl_->accept_strand, impl_->accept_loop(), std::move(on_end));
    for (unsigned i = 0; i < std::max(1U, threads); ++i) {
        impl_->threads.emplace_back([impl = impl_.get()] { impl->ioc.run(); });
    }
}

FakeProvider::~FakeProvider() {
    // Stopping the context abandons every session; destroying it (with impl_) closes their sockets.
    asio::post(impl_->accept_strand, [impl = impl_.get()] {
        boost::system::error_code ignored;
        impl->acceptor.close(ignored);
    });
    impl_->ioc.stop();
    // The threads use the Impl through a raw pointer, so they must end before impl_ is destroyed.
    // A handler call in progress is waited for, and the provider must not be destroyed from one of
    // its own threads.
    for (auto& t : impl_->threads) t.join();
}

std::uint16_t FakeProvider::port() const { return impl_->port; }

std::string FakeProvider::url() const { return fmt::format("http://127.0.0.1:{}", impl_->port); }

// Waits for a running handler call to finish; calls that start later use the new handler.
void FakeProvider::set_handler(Handler handler) {
    std::lock_guard lock(impl_->handler_mutex);
    impl_->handler = std::move(handler);
}

// Returns a copy made under the lock, so the caller can examine it while more requests arrive.
std::vector<RecordedRequest> FakeProvider::requests() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->recorded;
}

std::size_t FakeProvider::request_count() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->count;
}

bool FakeProvider::wait_for_requests(std::size_t n, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(impl_->mutex);
    // Compares the total since construction, not since this call, and returns at once if it is
    // already reached.
    return impl_->arrived.wait_for(lock, timeout, [&] { return impl_->count >= n; });
}

std::size_t FakeProvider::connections_accepted() const { return impl_->accepted.load(); }
std::size_t FakeProvider::max_in_flight() const { return impl_->max_in_flight.load(); }

std::size_t FakeProvider::open_connections() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->open;
}

std::size_t FakeProvider::replies_cut_by_client() const { return impl_->cut.load(); }

bool FakeProvider::wait_for_open_connections_at_most(std::size_t n, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(impl_->mutex);
    // Describes the moment of the check only: a new connection may be accepted right after it
    // returns.
    return impl_->arrived.wait_for(lock, timeout, [&] { return impl_->open <= n; });
}

void FakeProvider::set_observer(Observer observer) { impl_->observer = std::move(observer); }

// Requests already recorded stay; turning recording off just stops adding to them.
void FakeProvider::set_recording(bool on) {
    std::lock_guard lock(impl_->mutex);
    impl_->recording = on;
}

}  // namespace veltrin::testing
