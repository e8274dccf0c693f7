// Session posts as a client sends them: arbitrary query strings and bodies through the whole route table
// (logging, CORS, body limit, the session check, lazy body reading, JSON-RPC decoding with the request
// schema, the tool call and the answer pushed to the session's stream), over Beast's in-memory stream.
// Input: the query string up to the first line feed, where every '@' stands for the id of a live session,
// then the body. Beyond not crashing: every request gets exactly one well-formed answer with a status this
// route can give, a 202 puts exactly one JSON-RPC answer on the session's stream, and nothing else ever
// reaches the stream.
#include <boost/beast/_experimental/test/stream.hpp>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "engine/search_engine.h"
#include "http/http_server.h"
#include "http/mcp_sse.h"
#include "net/detail/connection.h"
#include "util/log.h"

namespace {

using namespace veltrin;

// Odd-length queries fail, so both answer shapes of a tool call are reached.
class OddFailsEngine final : public SearchEngine {
public:
    asio::awaitable<Result<SearchAnswer>> search_with(std::string query, SearchOptions) const override {
        if (query.size() % 2 == 1) co_return tl::unexpected(SearchError::protocol("odd"));
        co_return SearchAnswer{std::move(query), {}};
    }
};

struct Harness {
    asio::io_context context;
    http::AppRouter app;
    std::string session_id;
    std::optional<async::EventReceiver<net::SseEvent>> stream;

    Harness() {
        log::configure(log::Level::Off, false);
        auto config = std::make_shared<Config>();
        config->api_url = "http://127.0.0.1:9";
        config->api_key = "fuzz";
        config->search_model_id = "fuzz-model";
        config->http_api_key = "fuzz-key";
        config->http_max_body_size = 8192;
        http::HttpOptions options;
        app = http::create_router(config, std::make_shared<OddFailsEngine>(), context.get_executor(),
                                  std::move(options));
        auto opening = asio::co_spawn(
            context, http::open_session(context.get_executor(), app.state->sessions, {}), asio::use_future);
        settle();
        http::OpenedSession opened = opening.get();
        session_id = std::move(opened.session_id);
        stream.emplace(std::move(opened.receiver));
        drain();
    }

    // Runs what is ready (a session's answer is pushed by a task of its own), never waiting for a timer.
    void settle() {
        context.restart();
        while (context.poll() > 0) {
        }
    }

    // The events on the session's stream since the last call.
    std::size_t drain() {
        std::size_t messages = 0;
        while (auto event = stream->try_receive()) {
            const std::string text = net::format_sse(*event);
            if (text.starts_with("event: message\n")) {
                ++messages;
            } else if (!text.starts_with("event: endpoint\n") && !text.starts_with(": ") &&
                       text.find("heartbeat") == std::string::npos) {
                std::abort();
            }
        }
        return messages;
    }
};

Harness& harness() {
    static Harness h;
    return h;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Harness& h = harness();
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const auto newline = input.find('\n');
    const std::string_view raw_query = input.substr(0, newline);
    const std::string_view body =
        newline == std::string_view::npos ? std::string_view{} : input.substr(newline + 1);
    std::string query;
    for (const char c : raw_query) {
        if (c == '@') {
            query += h.session_id;
        } else if (c == ' ' || c == '\r' || c == '#') {
            query += '+';  // not part of a request target: the parser would refuse the whole line
        } else {
            query += c;
        }
    }

    std::string wire =
        "POST /mcp?" + query + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n";
    wire += "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
    wire.append(body);

    beast::test::stream local(h.context);
    beast::test::stream remote(h.context);
    local.connect(remote);
    remote.write_some(asio::buffer(wire));
    remote.close();

    net::ServerOptions options;
    net::detail::ConnectionControl control;
    const net::Peer peer{"127.0.0.1", 1};
    bool served = false;
    asio::co_spawn(h.context, net::detail::serve_connection(local, h.app.router, options, control, peer),
                   [&served](const std::exception_ptr& failure) {
                       if (failure) std::abort();
                       served = true;
                   });
    h.settle();
    if (!served) std::abort();

    // One answer, complete, with a status of this route.
    const std::string answer = remote.str();
    if (!answer.starts_with("HTTP/1.1 ")) std::abort();
    const int status = std::atoi(answer.c_str() + 9);
    switch (status) {
        case 202:
        case 400:
        case 413:
        case 415:
        case 422:
        case 429:
        case 431:  // a query of many session ids makes a head over the limit
            break;
        default:
            std::abort();
    }
    // Exactly one answer: its head, then as many bytes as it declares and nothing after them (an error text
    // may quote the request, so a second status line is not looked for in the body).
    const auto head_end = answer.find("\r\n\r\n");
    if (head_end == std::string::npos) std::abort();
    const std::string_view head(answer.data(), head_end);
    const auto length_at = head.find("\r\nContent-Length: ");
    if (length_at == std::string_view::npos) std::abort();
    const auto declared = std::strtoull(answer.c_str() + length_at + 18, nullptr, 10);
    if (answer.size() != head_end + 4 + declared) std::abort();

    const std::size_t pushed = h.drain();
    if (pushed != (status == 202 ? 1U : 0U)) std::abort();
    return 0;
}
