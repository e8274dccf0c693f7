// Event streams through real sockets: framing, keep-alive comments, the end of a stream from either side,
// and shutdown with streams, idle connections and running requests open.

#include "net/sse.h"

#include <gtest/gtest.h>

#include <future>

#include "async/channel.h"
#include "net_test_util.h"

namespace veltrin {
namespace {

using testing::parse;
using testing::RawClient;
using testing::request;
using testing::TestServer;

// The payload of a chunked body (the bytes after the header).
std::string dechunk(std::string body) {
    std::string out;
    // Each pass takes one chunk off the front: the size line in hex, CRLF, that many bytes, CRLF.
    // For "8\r\n: ping\n\n\r\n" line_end is 1 and size is 8, so 1 + 2 + 8 + 2 = 13 bytes are
    // erased.
    for (;;) {
        const auto line_end = body.find("\r\n");
        // A body that stops before its last chunk gives the payload so far, so the result alone
        // does not tell whether the stream was ended properly.
        if (line_end == std::string::npos) break;
        const std::size_t size = std::stoul(body.substr(0, line_end), nullptr, 16);
        if (size == 0) break;
        out += body.substr(line_end + 2, size);
        body.erase(0, line_end + 2 + size + 2);
    }
    return out;
}

// Each line of the data gets its own "data: " field and a blank line ends the event. CRLF counts
// as one line break, so "crlf\r\nend" makes two fields and leaves no stray CR. An event with
// nothing set still gives one empty data field.
TEST(SseFormat, EventsCommentsAndLines) {
    struct Case {
        net::SseEvent event;
        std::string wire;
    } cases[] = {
        {net::SseEvent::named("start", R"({"a":1})"), "event: start\ndata: {\"a\":1}\n\n"},
        {net::SseEvent::message("one\ntwo"), "data: one\ndata: two\n\n"},
        {net::SseEvent::comment_line("keep-alive 1"), ": keep-alive 1\n\n"},
        {net::SseEvent::named("endpoint", "/mcp?session=1"), "event: endpoint\ndata: /mcp?session=1\n\n"},
        {net::SseEvent{}, "data: \n\n"},
        {net::SseEvent::message("crlf\r\nend"), "data: crlf\ndata: end\n\n"},
    };
    // The rows have no names, so the expected text tells which one failed.
    for (const auto& c : cases) EXPECT_EQ(net::format_sse(c.event), c.wire) << c.wire;
}

// Shared by the test's thread and the producers on the server. One instance may serve several
// requests, each with its own producer.
struct StreamRoute {
    std::promise<void> sender_failed;
    // Guards the promise, which can be set only once: a second set_value() would throw.
    std::atomic<bool> failed_once{false};
};

// With finish set, the producer sends three events and returns. Without it, the producer goes on
// with a tick about every 5 ms until a send fails, and then fulfils the route's promise. The
// handler captures everything by value because it runs after this function has returned.
net::Router stream_router(const std::shared_ptr<StreamRoute>& route, const net::SseOptions& options,
                          bool finish) {
    net::Router router;
    router.get("/events", [route, options, finish](net::Request&) -> asio::awaitable<net::Response> {
        auto channel = async::make_event_channel<net::SseEvent>(4);
        // The producer captures nothing and takes its state as parameters. Parameters live in the
        // coroutine's own frame, while captures would live in this closure, which is gone once the
        // handler returns and the producer still runs.
        auto produce = [](async::EventSender<net::SseEvent> tx, std::shared_ptr<StreamRoute> route,
                          bool finish) -> asio::awaitable<void> {
            co_await tx.send(net::SseEvent::named("start", "{}"));
            co_await tx.send(net::SseEvent::message("a\nb"));
            co_await tx.send(net::SseEvent::comment_line("note"));
            if (finish) co_return;  // dropping the sender ends the stream
            // Like a heartbeat task: go on until the client has left, which a failed send tells.
            auto ex = co_await asio::this_coro::executor;
            asio::steady_timer timer(ex);
            for (;;) {
                timer.expires_after(std::chrono::milliseconds(5));
                co_await timer.async_wait(asio::use_awaitable);
                const bool sent = co_await tx.send(net::SseEvent::comment_line("tick"));
                if (!sent) break;
            }
            // exchange() returns the old value, so of several producers just the first to fail
            // sets the promise.
            if (!route->failed_once.exchange(true)) route->sender_failed.set_value();
        };
        auto ex = co_await asio::this_coro::executor;
        // The producer runs beside the response and takes the sender with it, so the stream's life
        // follows the producer's and not the handler's.
        asio::co_spawn(ex, produce(std::move(channel.sender), route, finish), asio::detached);
        co_return net::sse_response(std::move(channel.receiver), options);
    });
    return router;
}

TEST(SseStream, FramedEventsThenTheEndWhenEverySenderIsGone) {
    auto route = std::make_shared<StreamRoute>();
    // Keep-alive is off so that no timed comment can slip into the body, which is compared as a
    // whole.
    TestServer server(stream_router(route, {.keep_alive = std::nullopt}, true));
    RawClient c(server.port());
    c.send(request("GET", "/events"));
    const std::string raw = c.read_response();
    const auto res = parse(raw);
    EXPECT_EQ(res.status, 200U);
    EXPECT_EQ(res.header("content-type"), "text/event-stream");
    EXPECT_EQ(res.header("cache-control"), "no-cache");
    EXPECT_EQ(res.header("x-accel-buffering"), "no");
    EXPECT_EQ(res.header("transfer-encoding"), "chunked");
    // Comparing the joined payload leaves open how the events are spread over chunks.
    EXPECT_EQ(dechunk(res.body), "event: start\ndata: {}\n\ndata: a\ndata: b\n\n: note\n\n");
    // The end of the stream also closes the connection, although the chunked body already marks
    // its own end.
    EXPECT_TRUE(c.read_to_end());
}

TEST(SseStream, KeepAliveCommentAfterSilence) {
    net::Router router;
    // Keeps the sender alive after the handler has returned. Otherwise it would be destroyed with
    // the channel and the stream would end before the first keep-alive was due.
    auto keep = std::make_shared<std::optional<async::EventSender<net::SseEvent>>>();
    router.get("/quiet", [keep](net::Request&) -> asio::awaitable<net::Response> {
        auto channel = async::make_event_channel<net::SseEvent>(4);
        *keep = std::move(channel.sender);  // nothing is ever sent
        co_return net::sse_response(std::move(channel.receiver),
                                    {.keep_alive = std::chrono::milliseconds(20), .keep_alive_text = "ping"});
    });
    router.get("/bare", [keep](net::Request&) -> asio::awaitable<net::Response> {
        auto channel = async::make_event_channel<net::SseEvent>(4);
        co_return net::sse_response(std::move(channel.receiver),
                                    {.keep_alive = std::chrono::milliseconds(20)});
    });
    TestServer server(std::move(router));
    RawClient c(server.port());
    c.send(request("GET", "/quiet"));
    // 8 is the length of ": ping\n\n". Two in a row show that the silence is timed anew after a
    // keep-alive, and that each one is a chunk of its own.
    ASSERT_TRUE(c.read_until("8\r\n: ping\n\n\r\n8\r\n: ping\n\n\r\n")) << c.received();
    // The default keep-alive comment is a bare colon. This stream has no sender: it ends at once.
    RawClient bare(server.port());
    bare.send(request("GET", "/bare"));
    EXPECT_TRUE(bare.read_to_end());
    // The blank line after the header is followed directly by the zero chunk, so nothing was sent
    // before the end.
    EXPECT_NE(bare.received().find("\r\n\r\n0\r\n\r\n"), std::string::npos) << bare.received();
}

TEST(SseStream, TheProducerLearnsThatTheClientLeft) {
    auto route = std::make_shared<StreamRoute>();
    // 30 seconds is far beyond the five-second wait below, so a keep-alive cannot be what
    // discovers the closed connection.
    TestServer server(stream_router(route, {.keep_alive = std::chrono::seconds(30)}, false));
    auto failed = route->sender_failed.get_future();
    {
        RawClient c(server.port());
        c.send(request("GET", "/events"));
        // A tick proves that the producer has reached its loop before the client leaves.
        ASSERT_TRUE(c.read_until(": tick\n\n"));
        c.close();
    }
    // The wait is bounded, so a producer that never learns of it shows up as a failed check.
    EXPECT_EQ(failed.wait_for(std::chrono::seconds(5)), std::future_status::ready);
}

// HTTP/1.0 has no chunked coding: a client of it would read the chunk sizes as part of the events.
TEST(SseStream, AnHttp10ClientGetsTheEventsAsTheyAreUntilTheConnectionCloses) {
    auto route = std::make_shared<StreamRoute>();
    TestServer server(stream_router(route, {.keep_alive = std::nullopt}, true));
    // With neither a length nor chunks, closing is the only mark of the body's end, so the server
    // must close even when the client asks for keep-alive.
    for (const std::string connection : {"", "Connection: keep-alive\r\n"}) {
        RawClient c(server.port());
        c.send("GET /events HTTP/1.0\r\n" + connection + "\r\n");
        ASSERT_TRUE(c.read_to_end()) << connection;
        const auto res = parse(c.received());
        EXPECT_TRUE(c.received().starts_with("HTTP/1.0 200 OK\r\n")) << c.received();
        EXPECT_EQ(res.header("content-type"), "text/event-stream");
        EXPECT_EQ(res.header("connection"), "close");
        EXPECT_EQ(res.header("transfer-encoding"), std::nullopt);
        EXPECT_EQ(res.header("content-length"), std::nullopt);
        EXPECT_EQ(res.body, "event: start\ndata: {}\n\ndata: a\ndata: b\n\n: note\n\n");
    }
    // A stream that never ends on its own: its events arrive as they come, with no framing around them.
    auto open = std::make_shared<StreamRoute>();
    TestServer ticking(stream_router(open, {.keep_alive = std::nullopt}, false));
    RawClient c(ticking.port());
    c.send("GET /events HTTP/1.0\r\n\r\n");
    ASSERT_TRUE(c.read_until(": note\n\n: tick\n\n")) << c.received();
    // The search starts 4 bytes after the start of the blank line, at the body. The events use
    // bare \n, so a CRLF found there could only come from chunk framing.
    EXPECT_EQ(c.received().find("\r\n", c.received().find("\r\n\r\n") + 4), std::string::npos);
}

// HEAD is served by the GET handler; its answer never has a body, so the stream's events are not sent and
// the stream ends at once instead of holding a producer for a client that reads nothing.
TEST(SseStream, HeadGetsTheStreamsHeaderAloneAndEndsTheStream) {
    auto route = std::make_shared<StreamRoute>();
    // The ticks and the 20 ms keep-alives would both show up in the body if the server sent what
    // the stream yields.
    TestServer server(stream_router(route, {.keep_alive = std::chrono::milliseconds(20)}, false));
    auto failed = route->sender_failed.get_future();
    // Both rounds use one route object, so two producers may fail; failed_once lets the promise be
    // set just once.
    for (const std::string version : {"1.1", "1.0"}) {
        RawClient c(server.port());
        c.send("HEAD /events HTTP/" + version + "\r\nHost: t\r\n\r\n");
        ASSERT_TRUE(c.read_to_end()) << version;
        const auto res = parse(c.received());
        EXPECT_TRUE(c.received().starts_with("HTTP/" + version + " 200 OK\r\n")) << c.received();
        EXPECT_EQ(res.header("content-type"), "text/event-stream");
        EXPECT_EQ(res.header("cache-control"), "no-cache");
        EXPECT_EQ(res.header("x-accel-buffering"), "no");
        // The header names the coding a GET would get, even though no chunk follows. HTTP/1.0 gets
        // none.
        EXPECT_EQ(res.header("transfer-encoding"),
                  version == "1.1" ? std::optional<std::string>("chunked") : std::nullopt);
        EXPECT_EQ(res.header("connection"), "close");
        EXPECT_EQ(res.body, "") << version;
    }
    EXPECT_EQ(failed.wait_for(std::chrono::seconds(5)), std::future_status::ready);
}

TEST(Shutdown, StopsAcceptingFinishesRunningRequestsAndClosesStreamsAndIdleConnections) {
    auto route = std::make_shared<StreamRoute>();
    // A gate for /slow: its handler waits on this channel until the test sends a value, so the
    // test decides when the request ends.
    auto release = async::make_event_channel<int>(1);
    auto entered = std::make_shared<std::promise<void>>();
    net::Router router = stream_router(route, {.keep_alive = std::chrono::seconds(30)}, false);
    auto receiver = std::make_shared<async::EventReceiver<int>>(std::move(release.receiver));
    router.get("/slow", [receiver, entered](net::Request&) -> asio::awaitable<net::Response> {
        // The promise can be set once, so /slow may be requested only once per test.
        entered->set_value();
        co_await receiver->receive();
        co_return net::Response::text(200, "finished");
    });
    router.get("/", [](net::Request&) -> asio::awaitable<net::Response> {
        co_return net::Response::text(200, "x");
    });
    TestServer server(std::move(router));

    // Three connections are brought into three states: in mid-stream, idle after a full response,
    // and inside a handler. Each state is confirmed before the shutdown, which could otherwise
    // overtake a request that has not reached its handler.
    RawClient stream(server.port());
    stream.send(request("GET", "/events"));
    ASSERT_TRUE(stream.read_until(": note\n\n"));
    RawClient idle(server.port());
    idle.send(request("GET", "/"));
    EXPECT_EQ(parse(idle.read_response()).body, "x");
    RawClient slow(server.port());
    slow.send(request("GET", "/slow"));
    ASSERT_EQ(entered->get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);

    // This has to return while /slow is still held, because the gate is opened only further down.
    server.server().shutdown();
    EXPECT_TRUE(idle.read_to_end());
    EXPECT_TRUE(stream.read_to_end());
    EXPECT_NE(stream.received().find("\r\n0\r\n\r\n"), std::string::npos)
        << "the stream ended with its last chunk";
    // The constructor connects, so it throws once the port no longer accepts.
    EXPECT_THROW(RawClient late(server.port()), boost::system::system_error);

    // Opened after the shutdown began: the answer must still arrive whole, now with "connection:
    // close".
    EXPECT_TRUE(release.sender.try_send(1));
    const auto res = parse(slow.read_response());
    EXPECT_EQ(res.status, 200U);
    EXPECT_EQ(res.body, "finished");
    EXPECT_EQ(res.header("connection"), "close");
    EXPECT_TRUE(server.shutdown_and_wait());
    EXPECT_EQ(server.server().connection_count(), 0U);
}

TEST(Shutdown, AHandlerThatNeverEndsDoesNotHoldTheServerPastItsTimeout) {
    auto never = async::make_event_channel<int>(1);
    auto receiver = std::make_shared<async::EventReceiver<int>>(std::move(never.receiver));
    auto entered = std::make_shared<std::promise<void>>();
    net::Router router;
    router.get("/hang", [receiver, entered](net::Request&) -> asio::awaitable<net::Response> {
        entered->set_value();
        co_await receiver->receive();
        co_return net::Response::empty(200);
    });
    // The server's own limit of 50 ms is well under the five seconds allowed below. The handler is
    // still waiting then, so only that limit can end the wait in time.
    TestServer server(std::move(router), {.shutdown_timeout = std::chrono::milliseconds(50)});
    RawClient c(server.port());
    c.send(request("GET", "/hang"));
    ASSERT_EQ(entered->get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_TRUE(server.shutdown_and_wait(std::chrono::seconds(5)));
    EXPECT_TRUE(c.read_to_end());
    EXPECT_TRUE(never.sender.try_send(1));  // let the handler end before the test tears down
}

}  // namespace
}  // namespace veltrin
