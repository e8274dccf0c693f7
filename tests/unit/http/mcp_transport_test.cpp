// MCP over HTTP and SSE through the real route table on a real socket, with a scripted engine and
// shortened seconds, so heartbeats, expiry and the progress ticker run in milliseconds.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "http/http_server.h"
#include "net/asio.h"
#include "net/server.h"
#include "support/log_lines.h"
#include "support/wait_until.h"
#include "util/log.h"

namespace veltrin::http {
namespace {

using namespace std::chrono_literals;
namespace testing = veltrin::testing;

// The key the fixture puts into the configuration of its servers. The request strings below spell
// it out again as "test-key", so a change here has to be made there as well.
constexpr const char* KEY = "test-key";

// Answers "answer to {query}". A query "hold:NAME" waits until release(NAME); a query containing
// "split" sends a split_complete and a progress event first.
class GatedEngine final : public SearchEngine {
public:
    // Names are added and not taken out again, so a release that comes before its search starts is
    // not lost: that search finds its name in the set and does not wait. Several searches may hold
    // on one name, and a single release lets them all go.
    void release(const std::string& name) {
        std::lock_guard lock(mutex_);
        released_.insert(name);
    }
    std::size_t holding() const { return holding_.load(); }
    // Held searches that ended because they were stopped.
    std::size_t stopped() const { return stopped_.load(); }

    asio::awaitable<Result<SearchAnswer>> search_with(std::string query,
                                                      SearchOptions options) const override {
        const std::optional<ProgressSender>& progress = options.progress;
        // These events go out before the hold below, so a query can do both: "hold:split" contains
        // "split", sends its two events, and then waits until release("split"). Without a progress
        // sender in the options the events are skipped.
        if (query.find("split") != std::string::npos && progress) {
            auto a = progress->send(ProgressEvent{"split_complete", R"({"count":2})"});
            co_await std::move(a);
            auto b = progress->send(ProgressEvent{"progress", R"({"completed":1})"});
            co_await std::move(b);
        }
        if (query.starts_with("hold:")) {
            const std::string name = query.substr(5);
            // Counted before the first wait, so once a test sees holding() go up the search is in
            // the loop below or about to enter it, and a release or a stop issued from then on is
            // what ends it.
            ++holding_;
            asio::steady_timer timer(co_await asio::this_coro::executor);
            // The search polls about once a millisecond and gives up after 20000 rounds, which is
            // at least 20 seconds, so a forgotten release cannot hang the run. A search that runs
            // out of rounds answers as if it had been released. The timer wait gives the thread
            // back between polls, so held searches do not block the service's two threads.
            for (int i = 0; i < 20000 && !is_released(name) && !options.stop.stop_requested(); ++i) {
                timer.expires_after(1ms);
                co_await timer.async_wait(asio::use_awaitable);
            }
            // The order matters to the tests: holding_ goes down before stopped_ goes up, so a
            // test that has seen stopped() rise can rely on that search no longer counting as
            // held.
            --holding_;
            // The stop is looked at again after the loop because the loop ends for three reasons.
            // A stop wins over a release that came at the same moment: the search then counts as
            // stopped and yields an error instead of an answer.
            if (options.stop.stop_requested()) {
                ++stopped_;
                co_return tl::unexpected(search_cancelled());
            }
        }
        co_return SearchAnswer{"answer to " + query, {}};
    }

private:
    // Called from the service's threads while the test thread calls release(), hence the lock
    // around the set.
    bool is_released(const std::string& name) const {
        std::lock_guard lock(mutex_);
        return released_.count(name) > 0;
    }
    mutable std::mutex mutex_;
    std::set<std::string> released_;
    // Mutable because search_with() is const, and atomic because searches run on two threads while
    // the test thread reads the counts.
    mutable std::atomic<std::size_t> holding_{0};
    mutable std::atomic<std::size_t> stopped_{0};
};

// The route table of the service on 127.0.0.1, its own threads, stopped in the destructor.
class Service {
public:
    Service(Config config, HttpOptions options, std::shared_ptr<const SearchEngine> engine) {
        auto shared = std::make_shared<const Config>(std::move(config));
        AppRouter app = create_router(shared, std::move(engine), context_.get_executor(), std::move(options));
        state_ = app.state;
        server_ = std::make_unique<net::Server>(asio::make_strand(context_), std::move(app.router));
        // Port 0 lets the system pick a free port, so test programs can run side by side.
        // Listening comes before the threads start, so by the time the constructor returns port_
        // is set and a client can connect at once.
        port_ = *server_->listen("127.0.0.1", 0);
        // Spawned before the threads start: io_context::run() returns as soon as there is no work,
        // so a thread started on an empty context could end immediately. The future becomes ready
        // when the server's run() has finished, which is what stop() waits for.
        done_ = asio::co_spawn(context_, server_->run(), asio::use_future);
        // Two threads, so handlers and searches can really run in parallel and the tests also
        // exercise the locking between sessions.
        for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { context_.run(); });
    }
    ~Service() {
        // The orderly way comes first: the server gets up to ten seconds to finish its
        // connections. The result is ignored here, because the context is stopped afterwards in
        // either case and the joins then wait only for handlers that are already running.
        stop();
        state_.reset();
        context_.stop();
        // A std::thread that is destroyed while joinable ends the program, and these threads use
        // this object's context, so they have to be gone before the members are destroyed.
        for (auto& t : threads_) t.join();
    }
    // Tells whether the server finished within the limit. It only waits on the future and does not
    // take its value, so it can be called again: a test may call it itself, and the destructor
    // calls it once more.
    bool stop(std::chrono::milliseconds limit = 10s) {
        server_->shutdown();
        return done_.wait_for(limit) == std::future_status::ready;
    }
    std::uint16_t port() const { return port_; }
    AppState& state() { return *state_; }

private:
    // Declared first and therefore destroyed last: the state and the server below were built on
    // this context and must not outlive it.
    asio::io_context context_;
    SharedState state_;
    std::unique_ptr<net::Server> server_;
    std::uint16_t port_ = 0;
    std::future<void> done_;
    std::vector<std::thread> threads_;
};

// A blocking client whose reads have a deadline; it decodes a chunked event stream as it arrives.
class Client {
public:
    // The socket is used only with blocking calls, so the client's context is never run. The
    // receive timeout of five seconds counts for each recv() on its own and starts afresh with
    // every piece of data that arrives.
    explicit Client(std::uint16_t port) : socket_(context_) {
        socket_.connect({asio::ip::make_address("127.0.0.1"), port});
        timeval tv{5, 0};
        ::setsockopt(socket_.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }
    void send(std::string_view bytes) { asio::write(socket_, asio::buffer(bytes)); }
    void close() { socket_.close(); }

    // The status line and headers (lower-cased), read once.
    std::string head() {
        // A read may bring more than the head, for example the first chunks of an event stream.
        // What follows the blank line stays in raw_ for response() or decode(). If the connection
        // ends or times out first, the result is empty.
        while (raw_.find("\r\n\r\n") == std::string::npos && read_some()) {
        }
        const auto end = raw_.find("\r\n\r\n");
        if (end == std::string::npos) return {};
        // The line break of the last header is kept and only the blank line dropped, so a test can
        // look for a whole header such as "x-accel-buffering: no\r\n" wherever it stands in the
        // head.
        std::string h = raw_.substr(0, end + 2);
        raw_.erase(0, end + 4);
        for (auto& c : h) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return h;
    }
    // A whole response with a Content-Length body: status and body.
    std::pair<unsigned, std::string> response() {
        const std::string h = head();
        // "http/1.1 200" has 12 characters and the status stands at positions 9 to 11. Anything
        // shorter means no answer came, reported as status 0, which matches no status a test
        // expects.
        if (h.size() < 12) return {0, {}};
        const unsigned status = static_cast<unsigned>(std::stoul(h.substr(9, 3)));
        std::size_t length = 0;
        if (auto at = h.find("content-length: "); at != std::string::npos)
            length = std::stoul(h.substr(at + 16));
        // Part of the body may have arrived with the head, so only the rest is read. Without a
        // Content-Length header the length stays 0 and the body is returned empty. If the
        // connection ends early, the part that did arrive is returned.
        while (raw_.size() < length && read_some()) {
        }
        std::string body = raw_.substr(0, length);
        raw_.erase(0, length);
        return {status, body};
    }
    // Event-stream body decoded so far; waits (bounded) until it contains `needle`.
    bool wait_for(std::string_view needle, std::size_t from = 0) {
        // The buffered bytes are decoded and searched before anything is read, so an event that
        // has already arrived is found without waiting. The decoded body only grows, so an old
        // event can match as well: to wait for a new one, pass the earlier size of the body, or a
        // position behind the last match, as `from`. False means the stream ended, failed or was
        // silent until the timeout.
        for (;;) {
            decode();
            if (body_.find(needle, from) != std::string::npos) return true;
            if (!read_some()) return false;
        }
    }
    const std::string& body() {
        decode();
        return body_;
    }

private:
    bool read_some() {
        char chunk[8192];
        const auto n = ::recv(socket_.native_handle(), chunk, sizeof chunk, 0);
        // End of stream, error and timeout are not told apart: each of them ends the waiting of
        // the caller.
        if (n <= 0) return false;
        raw_.append(chunk, static_cast<std::size_t>(n));
        return true;
    }
    // Moves complete chunks from raw_ to body_ and leaves a partial one for the next call. head()
    // has to run first: otherwise the status line would be taken for a chunk size, and std::stoul
    // throws on it.
    void decode() {
        for (;;) {
            const auto line_end = raw_.find("\r\n");
            if (line_end == std::string::npos) return;
            const std::size_t size = std::stoul(raw_.substr(0, line_end), nullptr, 16);
            // A chunk is its size in hex, a line break, the data and another line break. For
            // "5\r\nhello\r\n" line_end is 1 and size 5, so 1 + 2 + 5 + 2 = 10 bytes are needed
            // before it is taken. The closing chunk "0\r\n\r\n" needs 5 and adds nothing.
            if (raw_.size() < line_end + 2 + size + 2) return;
            body_.append(raw_, line_end + 2, size);
            raw_.erase(0, line_end + 2 + size + 2);
        }
    }
    asio::io_context context_;
    asio::ip::tcp::socket socket_;
    // Bytes received but not yet used: the head at first, then a Content-Length body or undecoded
    // chunks.
    std::string raw_;
    std::string body_;
};

// Each extra header has to bring its own "\r\n", because the blank line that ends the head is
// appended directly behind them. The same goes for post().
std::string get(std::string_view target, std::string_view extra_headers = {}) {
    return "GET " + std::string(target) + " HTTP/1.1\r\nHost: t\r\n" + std::string(extra_headers) + "\r\n";
}

std::string post(std::string_view target, std::string_view body,
                 std::string_view content_type = "application/json", std::string_view extra_headers = {}) {
    std::string out = "POST " + std::string(target) + " HTTP/1.1\r\nHost: t\r\n";
    // An empty content type leaves the header out altogether instead of sending it without a
    // value.
    if (!content_type.empty()) out += "Content-Type: " + std::string(content_type) + "\r\n";
    out += std::string(extra_headers);
    out += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
    out += body;
    return out;
}

// One connection per request, closed on return. The headers of the answer are dropped, so tests
// that look at them use a Client directly. If no answer comes, the status is 0.
std::pair<unsigned, std::string> exchange(std::uint16_t port, const std::string& request) {
    Client c(port);
    c.send(request);
    return c.response();
}

// An open session: its stream and its id.
struct Session {
    std::unique_ptr<Client> stream;
    std::string id;
    std::string head;
};

Session open_session(std::uint16_t port, std::string_view target = "/sse?key=test-key",
                     std::string_view headers = {}) {
    Session s{std::make_unique<Client>(port), {}, {}};
    s.stream->send(get(target, headers));
    s.head = s.stream->head();
    // The first event carries the address to post to. Waiting for the blank line behind it makes
    // sure the id has arrived whole before it is cut out: 8 characters for "session=", then the 36
    // of a UUID. When the stream is refused or stays silent the id remains empty, which is why
    // tests check its size.
    if (s.stream->wait_for("\n\n")) {
        const std::string& body = s.stream->body();
        const auto at = body.find("session=");
        if (at != std::string::npos) s.id = body.substr(at + 8, 36);
    }
    return s;
}

// The query is pasted into the JSON without escaping, so it must not contain quotes or
// backslashes. There is no progress token in this call; call_with_token() makes the variant that
// has one.
std::string tool_call(int id, const std::string& query) {
    return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
           R"(,"method":"tools/call","params":{"name":"veltrin","arguments":{"query":")" + query + R"("}}})";
}

class McpTransport : public ::testing::Test {
protected:
    // Sets what the tests have in common. A test changes config and options after this and before
    // start(), which hands copies to the service: later changes do not reach a running server.
    void SetUp() override {
        log::configure(log::Level::Info, false);
        config.api_url = "http://127.0.0.1:9";
        config.search_model_id = "test-model";
        config.http_api_key = KEY;
        // Counted in heartbeat_unit: 1000 beats' worth of 1000 ms is far longer than a test lasts,
        // so bodies can be compared whole. Tests that want beats set this to 1 and shorten the
        // unit.
        config.http_sse_heartbeat = 1000;  // quiet unless a test wants beats
    }
    Service& start() {
        service = std::make_unique<Service>(config, options, engine);
        return *service;
    }

    // Starts a server whose sessions hold three pending answers and opens a session whose three are taken by
    // held calls (ids 1 to 3), so that the next answer has no room.
    void open_full_session(Session& session, std::string& target) {
        // The results go out through reference parameters because the ASSERT macros need a
        // function that returns void. They also leave only this function, so callers wrap it in
        // ASSERT_NO_FATAL_FAILURE to stop the test as well. The held calls share the name "a", so
        // one release lets all three finish.
        config.http_mcp_channel_capacity = 3;
        auto& s = start();
        session = open_session(s.port());
        ASSERT_EQ(session.id.size(), 36U);
        target = "/mcp?session=" + session.id;
        for (int i = 1; i <= 3; ++i)
            ASSERT_EQ(exchange(s.port(), post(target, tool_call(i, "hold:a"))).first, 202U);
    }

    Config config;
    HttpOptions options{.heartbeat_unit = 1000ms, .mcp_second = 1000ms, .address = "127.0.0.1"};
    // Shared with the service but kept here as well, so a test can release searches and read the
    // counts while the server runs.
    std::shared_ptr<GatedEngine> engine = std::make_shared<GatedEngine>();
    std::unique_ptr<Service> service;
};

// The two messages a stream sends unasked. They have a null id and their keys in alphabetical
// order, while answers to posted requests start with "jsonrpc". The comparison is byte for byte,
// so a new server version or another key order has to be entered here.
const std::string INITIALIZE_ANSWER =
    R"({"id":null,"jsonrpc":"2.0","result":{"capabilities":{"prompts":{},"resources":{},"tools":{}},)"
    R"("protocolVersion":"2024-11-05","serverInfo":{"name":"veltrin","version":"1.3.2"}}})";
const std::string TOOLS_LIST_ANSWER =
    R"({"id":null,"jsonrpc":"2.0","result":{"tools":[{"description":"Search using AI-powered multi-dimensional )"
    R"(query analysis","inputSchema":{"properties":{"query":{"description":"The search query","type":"string"}},)"
    R"("required":["query"],"type":"object"},"name":"veltrin"}]}})";

TEST_F(McpTransport, SseOpensWithTheThreeEventsByteForByteWithTheKeyInQueryOrHeader) {
    auto& s = start();
    for (const auto& [target, headers] : std::vector<std::pair<std::string, std::string>>{
             {"/sse?key=test-key", ""}, {"/sse", "Authorization: Bearer test-key\r\n"}}) {
        Session session = open_session(s.port(), target, headers);
        EXPECT_EQ(session.head.substr(0, 15), "http/1.1 200 ok");
        EXPECT_NE(session.head.find("content-type: text/event-stream"), std::string::npos) << session.head;
        EXPECT_NE(session.head.find("cache-control: no-cache"), std::string::npos) << session.head;
        EXPECT_NE(session.head.find("x-accel-buffering: no\r\n"), std::string::npos) << session.head;
        ASSERT_EQ(session.id.size(), 36U);
        const std::string expected = "event: endpoint\ndata: /mcp?session=" + session.id +
                                     "\n\nevent: message\ndata: " + INITIALIZE_ANSWER +
                                     "\n\nevent: message\ndata: " + TOOLS_LIST_ANSWER + "\n\n";
        // Waits for the last of the three events before comparing. The whole body has to be equal,
        // so an additional event or a heartbeat among them would fail the test too.
        ASSERT_TRUE(session.stream->wait_for(TOOLS_LIST_ANSWER + "\n\n"));
        EXPECT_EQ(session.stream->body(), expected);
    }
    EXPECT_EQ(exchange(s.port(), get("/sse")).first, 401U);
    EXPECT_EQ(exchange(s.port(), get("/sse?key=wrong")).first, 401U);
}

TEST_F(McpTransport, HeartbeatsCarryTheTimeAndCountUp) {
    config.http_sse_heartbeat = 1;
    options.heartbeat_unit = 20ms;
    auto& s = start();
    Session session = open_session(s.port());
    // The text is the end of the third beat: its count and the blank line. Once it is there, the
    // two beats before it are in the body as well, because a stream keeps its order.
    ASSERT_TRUE(session.stream->wait_for(" 3\n\n"));
    const std::string body = session.stream->body();
    std::size_t at = 0;
    for (int n = 1; n <= 3; ++n) {
        // Each search starts where the previous beat ended, so the loop checks three successive
        // beats and not the same one three times. The time in the middle varies; only its UTC
        // offset and the count behind it are compared.
        at = body.find(": keep-alive ", at);
        ASSERT_NE(at, std::string::npos) << body;
        const auto end = body.find("\n\n", at);
        const std::string line = body.substr(at, end - at);
        EXPECT_TRUE(line.ends_with("+00:00 " + std::to_string(n))) << line;
        at = end;
    }
}

TEST_F(McpTransport, SessionRequestsAreAcknowledgedAndAnsweredOnTheStream) {
    auto& s = start();
    Session session = open_session(s.port());
    ::testing::internal::CaptureStderr();
    // The HTTP answer is just the acknowledgement, 202 without a body; the JSON-RPC answer comes
    // on the stream. The two are independent, so the test waits on the stream before it looks at
    // the body.
    const auto [status, body] =
        exchange(s.port(),
                 post("/mcp?session=" + session.id, R"({"jsonrpc":"2.0","id":"a-1","method":"initialize"})"));
    EXPECT_EQ(status, 202U);
    EXPECT_EQ(body, "");
    ASSERT_TRUE(session.stream->wait_for(R"("id":"a-1")"));
    EXPECT_NE(session.stream->body().find(
                  "event: message\ndata: {\"jsonrpc\":\"2.0\",\"id\":\"a-1\",\"result\":{\"capabilities\":"),
              std::string::npos);
    // A method the server does not know is acknowledged with 202 as well, and the error follows on
    // the stream. The id comes back in the type it was sent in: a number here, a string above.
    const auto [ping_status, ping_body] =
        exchange(s.port(), post("/mcp?session=" + session.id, R"({"jsonrpc":"2.0","id":2,"method":"ping"})"));
    EXPECT_EQ(ping_status, 202U);
    ASSERT_TRUE(session.stream->wait_for(
        R"(data: {"jsonrpc":"2.0","id":2,"error":{"code":-32601,"message":"Method not found: ping"}})"));
    // Taken only after both answers have arrived, so that the lines logged for the requests are in
    // the captured text. It also ends the capture.
    const auto log = testing::parse_log(::testing::internal::GetCapturedStderr());
    const auto infos = testing::messages_at(log, "INFO");
    bool request_line = false;
    for (const auto& line : infos) {
        // The live id is a credential: the log shows only its first eight characters.
        if (line.starts_with("MCP SSE 请求: method=initialize, session=" + session.id.substr(0, 8) +
                             "…, id=Some(String(\"a-1\")) ["))
            request_line = true;
        EXPECT_EQ(line.find(session.id), std::string::npos) << line;
    }
    EXPECT_TRUE(request_line);
}

TEST_F(McpTransport, UnknownOrMissingSessionsAre400WithAnEmptyBody) {
    auto& s = start();
    Session session = open_session(s.port());
    // Session ids are compared exactly: the same id in capitals is unknown, and so is the right id
    // with one more character behind it.
    std::string upper = session.id;
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    const std::string body = R"({"jsonrpc":"2.0","id":1,"method":"initialize"})";
    ::testing::internal::CaptureStderr();
    for (const std::string& target :
         {std::string("/mcp"), std::string("/mcp?other=1"), std::string("/mcp?session="),
          std::string("/mcp?session=3f0c1e2d-4b5a-4c6d-8e7f-9a0b1c2d3e4f"), "/mcp?session=" + upper,
          "/mcp?session=" + session.id + "x"}) {
        SCOPED_TRACE(target);
        const auto [status, answer] = exchange(s.port(), post(target, body));
        EXPECT_EQ(status, 400U);
        EXPECT_EQ(answer, "");
    }
    const auto log = testing::parse_log(::testing::internal::GetCapturedStderr());
    // One warning for each post, in order. The first two targets have no session parameter and get
    // the "缺少" message. An empty value counts as given but unknown, so "session=" gets "不存在" like
    // the three wrong ids. The comparison is of the whole list, so any further warning would fail
    // it.
    EXPECT_EQ(testing::messages_at(log, "WARN"),
              (std::vector<std::string>{
                  "MCP SSE 请求失败: 缺少 session 参数", "MCP SSE 请求失败: 缺少 session 参数",
                  "MCP SSE 请求失败: session 不存在", "MCP SSE 请求失败: session 不存在",
                  "MCP SSE 请求失败: session 不存在", "MCP SSE 请求失败: session 不存在"}));
}

// A session whose stream is never read may not park unbounded work: once as many answers are pending as
// its stream holds, further posts are refused at once until one is pushed.
TEST_F(McpTransport, ASessionsPendingAnswersAreBoundedByItsChannel) {
    Session session;
    std::string target;
    ASSERT_NO_FATAL_FAILURE(open_full_session(session, target));
    auto& s = *service;
    // A Client instead of exchange(), because the Retry-After header is part of what is checked.
    Client refused(s.port());
    refused.send(post(target, tool_call(4, "q")));
    const std::string head = refused.head();
    EXPECT_EQ(head.substr(0, 13), "http/1.1 429 ") << head;
    EXPECT_NE(head.find("retry-after: 1"), std::string::npos) << head;
    engine->release("a");
    // wait_for() searches the stream from its beginning, so the order of these three lines does
    // not matter: the calls are released together and may finish in any order.
    ASSERT_TRUE(session.stream->wait_for(R"("id":3)"));
    ASSERT_TRUE(session.stream->wait_for(R"("id":1)"));
    ASSERT_TRUE(session.stream->wait_for(R"("id":2)"));
    // With the three answers on the stream their places are free again, and the same session takes
    // a post it would have refused before.
    EXPECT_EQ(exchange(s.port(), post(target, tool_call(5, "q"))).first, 202U);
    ASSERT_TRUE(session.stream->wait_for(R"("id":5)"));
}

// Counting answers alone let one unread session hold a hundred answers of megabytes each (every answer
// repeats its request's id): the session's bytes are bounded too, and reading the stream frees them.
TEST_F(McpTransport, ASessionsUnreadBytesAreBoundedAndFreedByReading) {
    config.http_max_body_size = 1024 * 1024;  // a session may hold 4 MiB
    auto& s = start();
    Session session = open_session(s.port());
    ASSERT_EQ(session.id.size(), 36U);
    const std::string target = "/mcp?session=" + session.id;
    // 900 KiB keeps the request below the body limit of 1 MiB. Its answer repeats the id and is
    // therefore a little over 921,600 bytes: four of them are about 3.7 million and fit into the
    // 4,194,304 bytes of a session, a fifth would not.
    const std::string big_id(900 * 1024, 'i');
    const std::string body = R"({"jsonrpc":"2.0","id":")" + big_id + R"(","method":"ping"})";
    int accepted = 0;
    std::string refusal;
    // Never more than the hundred answers the session's channel holds.
    while (accepted < 100) {
        Client client(s.port());
        client.send(post(target, body));
        const std::string head = client.head();
        if (head.substr(0, 13) != "http/1.1 202 ") {
            refusal = head;
            break;
        }
        ++accepted;
    }
    EXPECT_EQ(refusal.substr(0, 13), "http/1.1 429 ") << refusal;
    EXPECT_NE(refusal.find("retry-after: 1"), std::string::npos) << refusal;
    // Four fit in the session's bytes; the rest are what the sockets between server and client swallowed.
    EXPECT_LT(accepted, 40);
    EXPECT_LE(s.state().sessions->bytes_held(), 4U * 1024 * 1024);

    // Reading the answers gives their bytes back, and the session takes posts again.
    std::size_t from = 0;
    for (int i = 0; i < accepted; ++i) {
        // Each answer contains this text once, and the id is nothing but "i", so it cannot match
        // inside one. Moving `from` one past the last match makes every round wait for another
        // answer; without it the first answer would satisfy them all.
        ASSERT_TRUE(session.stream->wait_for(R"(,"error":{"code":-32601)", from)) << i;
        from = session.stream->body().find(R"(,"error":{"code":-32601)", from) + 1;
    }
    EXPECT_EQ(s.state().sessions->bytes_held(), 0U);
    EXPECT_EQ(exchange(s.port(), post(target, body)).first, 202U);
    // Searched from behind the earlier answers, so only the answer to the post just made can
    // match.
    ASSERT_TRUE(session.stream->wait_for(R"(,"error":{"code":-32601)", from));
}

// After the client closed its stream nothing can deliver an answer: posts are refused, not searched.
TEST_F(McpTransport, PostsToASessionWhoseStreamClosedAreRefused) {
    auto& s = start();
    Session session = open_session(s.port());
    ASSERT_EQ(session.id.size(), 36U);
    session.stream->close();
    const std::string initialize = R"({"jsonrpc":"2.0","id":1,"method":"initialize"})";
    unsigned status = 0;
    // The server learns of the close when the socket reports it; bounded by the deadline below.
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    // Posts made before the server notices the close may still be acknowledged, so the test
    // repeats until one is not. Initialize is used because it needs no search.
    while (std::chrono::steady_clock::now() < deadline) {
        status = exchange(s.port(), post("/mcp?session=" + session.id, initialize)).first;
        if (status != 202U) break;
    }
    EXPECT_EQ(status, 400U);
    EXPECT_EQ(engine->holding(), 0U);
}

// Nothing a client sends reaches the log unbounded, and an unknown session logs nothing of the request.
TEST_F(McpTransport, LoggedFieldsOfSessionPostsAreCutShort) {
    auto& s = start();
    Session session = open_session(s.port());
    ASSERT_EQ(session.id.size(), 36U);
    // The same long text serves as id and as method, so both logged fields have to be cut.
    const std::string huge(100000, 'm');
    const std::string body = R"({"jsonrpc":"2.0","id":")" + huge + R"(","method":")" + huge + R"("})";
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(exchange(s.port(), post("/mcp?session=3f0c1e2d-4b5a-4c6d-8e7f-9a0b1c2d3e4f", body)).first,
              400U);
    EXPECT_EQ(exchange(s.port(), post("/mcp?session=" + session.id, body)).first, 202U);
    // The answer on the stream is the sign that the request has been handled, and with it that its
    // log line has been written.
    ASSERT_TRUE(session.stream->wait_for("Method not found"));
    const std::string err = ::testing::internal::GetCapturedStderr();
    const auto log = testing::parse_log(err);
    bool request_line = false;
    for (const auto& line : testing::messages_at(log, "INFO")) {
        EXPECT_LT(line.size(), 1000U) << line.substr(0, 200);
        request_line = request_line || line.starts_with("MCP SSE 请求: method=mmmm");
    }
    EXPECT_TRUE(request_line);
    // Covers everything captured, the refused post to the unknown session included. Each body
    // holds 200,000 bytes of "m", so even one field logged whole would break this limit.
    EXPECT_LT(err.size(), 5000U);
    // A field that was cut shows its full length in this form, so a reader of the log can see that
    // something is missing.
    EXPECT_NE(err.find("…(100000 bytes)"), std::string::npos);
}

TEST_F(McpTransport, MalformedBodiesGetTheBodyReadersAnswers) {
    auto& s = start();
    Session session = open_session(s.port());
    // The endpoint without sessions and the one with a session have to refuse a bad body alike:
    // 415 for the wrong content type, 400 for JSON that breaks off, 422 for valid JSON without a
    // required field. On the session endpoint these come as the HTTP status too, not as a message
    // on the stream.
    for (const std::string& target : {std::string("/http?key=test-key"), "/mcp?session=" + session.id}) {
        SCOPED_TRACE(target);
        EXPECT_EQ(
            exchange(s.port(), post(target, R"({"jsonrpc":"2.0","id":1,"method":"ping"})", "text/plain"))
                .first,
            415U);
        EXPECT_EQ(exchange(s.port(), post(target, R"({"jsonrpc":"2.0",)")).first, 400U);
        const auto [status, text] = exchange(s.port(), post(target, R"({"jsonrpc":"2.0","id":1})"));
        EXPECT_EQ(status, 422U);
        EXPECT_EQ(
            text.rfind("Failed to deserialize the JSON body into the target type: missing field `method`", 0),
            0U)
            << text;
    }
}

TEST_F(McpTransport, StatelessEndpointAnswersInTheHttpResponse) {
    auto& s = start();
    // The answers are compared as text, key order included. JSON-RPC errors come with status 200,
    // and a notification, which has no id, is answered here with a null one. The last answer is a
    // raw string with the delimiter x because it contains the characters that would end a plain
    // one.
    struct Case {
        std::string body;
        std::string answer;
    } cases[] = {
        {R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})",
         R"({"jsonrpc":"2.0","id":1,"result":{"tools":[{"description":"Search using AI-powered multi-dimensional query analysis","inputSchema":{"properties":{"query":{"description":"The search query","type":"string"}},"required":["query"],"type":"object"},"name":"veltrin"}]}})"},
        {R"({"jsonrpc":"2.0","id":"p","method":"ping"})",
         R"({"jsonrpc":"2.0","id":"p","error":{"code":-32601,"message":"Method not found: ping"}})"},
        {R"({"jsonrpc":"2.0","method":"notifications/initialized"})",
         R"({"jsonrpc":"2.0","id":null,"error":{"code":-32601,"message":"Method not found: notifications/initialized"}})"},
        {R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"web_search","arguments":{"query":"q"}}})",
         R"x({"jsonrpc":"2.0","id":3,"error":{"code":-32602,"message":"Unknown tool: Some(\"web_search\")"}})x"},
    };
    ::testing::internal::CaptureStderr();
    for (const auto& c : cases) {
        const auto [status, answer] = exchange(
            s.port(), post("/http", c.body, "application/json", "Authorization: Bearer test-key\r\n"));
        EXPECT_EQ(status, 200U);
        EXPECT_EQ(answer, c.answer);
    }
    // The key is in the query this time, and the search text is not ASCII: it has to come back
    // unchanged. The answer is parsed and only two of its fields are compared.
    const auto [status, answer] = exchange(s.port(), post("/http?key=test-key", tool_call(4, "北京天气")));
    EXPECT_EQ(status, 200U);
    const auto result = nlohmann::json::parse(answer);
    EXPECT_EQ(result["result"]["content"][0]["text"], "answer to 北京天气");
    EXPECT_EQ(result["result"]["metadata"]["model"], "test-model");
    EXPECT_EQ(exchange(s.port(), post("/http", tool_call(5, "q"))).first, 401U);
    const auto log = testing::parse_log(::testing::internal::GetCapturedStderr());
    const auto infos = testing::messages_at(log, "INFO");
    std::vector<std::string> mine;
    for (const auto& line : infos) {
        // Everything from the last " [" on is cut off, so that only the stable part of the line is
        // compared.
        if (line.starts_with("MCP HTTP")) mine.push_back(line.substr(0, line.rfind(" [")));
    }
    // A request line and a response line for each call, in order, since the calls are made one
    // after another. The post without a key (id 5) must leave no such line: the list ends with id
    // 4.
    EXPECT_EQ(mine, (std::vector<std::string>{
                        "MCP HTTP 请求: method=tools/list, id=Some(Number(1))",
                        "MCP HTTP 响应: method=tools/list, status=success, id=Some(Number(1))",
                        "MCP HTTP 请求: method=ping, id=Some(String(\"p\"))",
                        "MCP HTTP 响应: method=ping, status=error, id=Some(String(\"p\"))",
                        "MCP HTTP 请求: method=notifications/initialized, id=None",
                        "MCP HTTP 响应: method=notifications/initialized, status=error, id=None",
                        "MCP HTTP 请求: method=tools/call, id=Some(Number(3))",
                        "MCP HTTP 响应: method=tools/call, status=error, id=Some(Number(3))",
                        "MCP HTTP 请求: method=tools/call, id=Some(Number(4))",
                        "MCP HTTP 响应: method=tools/call, status=success, id=Some(Number(4))",
                    }));
}

TEST_F(McpTransport, ToolCallsOfOneSessionRunConcurrentlyAndAnswerInFinishingOrder) {
    auto& s = start();
    Session session = open_session(s.port());
    EXPECT_EQ(exchange(s.port(), post("/mcp?session=" + session.id, tool_call(1, "hold:first"))).first, 202U);
    EXPECT_EQ(exchange(s.port(), post("/mcp?session=" + session.id, tool_call(2, "quick"))).first, 202U);
    // The second call gets its answer while the first is still held, which shows that one search
    // does not block the next in its session. The position check at the end confirms that answers
    // appear in the order of finishing, not of posting.
    ASSERT_TRUE(session.stream->wait_for(R"("id":2,"result")"));
    EXPECT_EQ(session.stream->body().find(R"("id":1,)"), std::string::npos);
    engine->release("first");
    ASSERT_TRUE(session.stream->wait_for(R"("id":1,"result")"));
    EXPECT_LT(session.stream->body().find(R"("id":2,)"), session.stream->body().find(R"("id":1,)"));
}

TEST_F(McpTransport, ProgressCommentsAndEngineEventsPrecedeTheAnswer) {
    // The number in a progress comment counts these shortened seconds: "progress 5" comes after 5
    // x 4 ms = 20 ms and "progress 10" after 40 ms. The search is held until the second tick has
    // been seen, so both ticks are certain to come before its answer.
    options.mcp_second = 4ms;  // ticks every 20 ms
    auto& s = start();
    Session session = open_session(s.port());
    EXPECT_EQ(exchange(s.port(), post("/mcp?session=" + session.id, tool_call(7, "hold:split"))).first, 202U);
    ASSERT_TRUE(session.stream->wait_for(": progress 10 searching...\n\n"));
    engine->release("split");
    ASSERT_TRUE(session.stream->wait_for(R"("id":7,"result")"));
    const std::string body = session.stream->body();
    const auto answer = body.find(R"(event: message)"
                                  "\n"
                                  R"(data: {"jsonrpc":"2.0","id":7)");
    EXPECT_LT(body.find("event: split_complete\ndata: {\"count\":2}\n\n"), answer);
    EXPECT_LT(body.find("event: progress\ndata: {\"completed\":1}\n\n"), answer);
    EXPECT_LT(body.find(": progress 5 searching...\n\n"), body.find(": progress 10 searching...\n\n"));
    EXPECT_LT(body.find(": progress 10 searching...\n\n"), answer);
    // Stopped with the search: a later request's answer is not preceded by more ticks of this one.
    EXPECT_EQ(
        exchange(s.port(), post("/mcp?session=" + session.id, R"({"jsonrpc":"2.0","id":8,"method":"ping"})"))
            .first,
        202U);
    ASSERT_TRUE(session.stream->wait_for(R"("id":8,)"));
    // The position was found in an earlier copy of the body, but it still fits, because the body
    // only grows at its end.
    const std::string after = session.stream->body().substr(answer);
    EXPECT_EQ(after.find(": progress"), std::string::npos) << after;
}

TEST_F(McpTransport, EachSessionGetsOnlyItsOwnAnswers) {
    auto& s = start();
    std::vector<Session> sessions;
    for (int i = 0; i < 4; ++i) sessions.push_back(open_session(s.port()));
    for (int round = 0; round < 5; ++round) {
        for (int i = 0; i < 4; ++i) {
            // Ids differ across the sessions, 0 to 4 for the first and 300 to 304 for the last,
            // and the query names session and round: "s2r3" is the fourth call of the third
            // session. An answer on the wrong stream can thus be recognised by its text.
            const int id = i * 100 + round;
            EXPECT_EQ(
                exchange(s.port(), post("/mcp?session=" + sessions[i].id,
                                        tool_call(id, "s" + std::to_string(i) + "r" + std::to_string(round))))
                    .first,
                202U);
        }
    }
    for (int i = 0; i < 4; ++i) {
        // The searches of one session run side by side: their answers may come in any order.
        for (int round = 0; round < 5; ++round) {
            EXPECT_TRUE(sessions[i].stream->wait_for("answer to s" + std::to_string(i) + "r" +
                                                     std::to_string(round)));
        }
        // Looked at only after the session's own five answers have arrived. The posts for all
        // sessions were made before the first check, so the searches of the different sessions
        // could overlap.
        const std::string& body = sessions[i].stream->body();
        for (int other = 0; other < 4; ++other) {
            if (other != i) EXPECT_EQ(body.find("answer to s" + std::to_string(other)), std::string::npos);
        }
    }
}

TEST_F(McpTransport, ConnectionLimitRefusesWith503AndFreesTheSlotWhenAStreamEnds) {
    config.http_max_sse_connections = 2;
    // The server learns that a client left when a write to it fails: beat often.
    config.http_sse_heartbeat = 1;
    options.heartbeat_unit = 10ms;
    auto& s = start();
    Session a = open_session(s.port());
    Session b = open_session(s.port());
    ::testing::internal::CaptureStderr();
    // Only this request is captured. The two open streams use up the limit, so the third gets 503
    // without a body and exactly one warning.
    const auto [status, body] = exchange(s.port(), get("/sse?key=test-key"));
    const auto log = testing::parse_log(::testing::internal::GetCapturedStderr());
    EXPECT_EQ(status, 503U);
    EXPECT_EQ(body, "");
    EXPECT_EQ(testing::messages_at(log, "WARN"), (std::vector<std::string>{"SSE 连接数已达上限"}));
    a.stream->close();
    // The slot comes back once the server has dropped the stream.
    testing::wait_until([&] { return s.state().sse_connections->count.load() == 1; });
    // The wait above gives up after a while without failing the test; this check decides, and it
    // prints the count if it is wrong.
    EXPECT_EQ(s.state().sse_connections->count.load(), 1U);
    Session c = open_session(s.port());
    EXPECT_EQ(c.id.size(), 36U);
}

// Bridges such as mcp-remote open GET /sse to see what the server speaks and leave the stream open
// unread. A session nobody has posted to is closed after a while, so that such probes give their
// connection slots back; a session that has been posted to stays.
TEST_F(McpTransport, ASessionNobodyPostsToIsClosedAndGivesBackItsSlot) {
    config.http_max_sse_connections = 2;
    // Both sessions live under the same limit of one second. The first is posted to right after it
    // opens, the second is left alone, and only the second may be closed.
    options.unposted_session_limit = 1000ms;
    auto& s = start();
    ::testing::internal::CaptureStderr();
    const std::string ping = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
    Session used = open_session(s.port());
    EXPECT_EQ(exchange(s.port(), post("/mcp?session=" + used.id, ping)).first, 202U);
    Session probe = open_session(s.port());
    ASSERT_EQ(probe.id.size(), 36U);

    // Two streams are open at this point, so the count reaches 1 when the server has closed one of
    // them by itself. Neither client has hung up, and the heartbeat is too slow to play a part.
    // Which session went is shown by the posts that follow: 400 for the probe, 202 for the used
    // one.
    ASSERT_TRUE(testing::wait_until([&] { return s.state().sse_connections->count.load() == 1; }));
    EXPECT_EQ(exchange(s.port(), post("/mcp?session=" + probe.id, ping)).first, 400U);
    EXPECT_EQ(exchange(s.port(), post("/mcp?session=" + used.id, ping)).first, 202U);
    EXPECT_EQ(s.state().sessions->size(), 1U);
    const auto log = testing::parse_log(::testing::internal::GetCapturedStderr());
    // Builds the line expected for a closed session, with the first eight characters of its id.
    // The "1 秒" in it is the limit of 1000 ms set above and has to change along with it.
    const auto closed_line = [](const std::string& id) {
        return "MCP SSE 会话 " + id.substr(0, 8) +
               "… 打开后 1 秒内未收到任何请求，已关闭（多为客户端的探测连接）";
    };
    const auto infos = testing::messages_at(log, "INFO");
    EXPECT_EQ(std::count(infos.begin(), infos.end(), closed_line(probe.id)), 1);
    EXPECT_EQ(std::count(infos.begin(), infos.end(), closed_line(used.id)), 0);

    // The slot the probe gave back takes the next stream.
    Session next = open_session(s.port());
    EXPECT_EQ(next.id.size(), 36U);
}

TEST_F(McpTransport, IdleSessionsExpireButTheirStreamKeepsBeating) {
    // 3 x 5 ms gives the 15 ms of idle time after which a session is dropped from the store.
    // Stderr is captured before the session opens, because it may expire before the test gets any
    // further.
    config.http_session_timeout = 3;
    options.mcp_second = 5ms;  // swept every 5 ms, expired after more than 15 ms idle
    config.http_sse_heartbeat = 1;
    options.heartbeat_unit = 10ms;
    auto& s = start();
    ::testing::internal::CaptureStderr();
    Session session = open_session(s.port());
    ASSERT_TRUE(testing::wait_until([&] { return s.state().sessions->size() == 0; }));
    // The size of the body so far is the starting point for the wait below, so only a beat that is
    // decoded after the session expired can satisfy it. The session is gone for posts, but its
    // stream is still open.
    const auto beats_before = session.stream->body().size();
    EXPECT_EQ(
        exchange(s.port(), post("/mcp?session=" + session.id, R"({"jsonrpc":"2.0","id":1,"method":"ping"})"))
            .first,
        400U);
    ASSERT_TRUE(session.stream->wait_for(": keep-alive ", beats_before));
    const auto log = testing::parse_log(::testing::internal::GetCapturedStderr());
    const auto infos = testing::messages_at(log, "INFO");
    bool expired = false;
    // An expired id opens nothing any more, and this line shows it whole, unlike the lines about
    // live sessions.
    for (const auto& line : infos)
        expired |= line.starts_with("清理过期会话: " + session.id + " (最后活动: ");
    EXPECT_TRUE(expired);
}

TEST_F(McpTransport, ADisconnectedClientEndsItsSessionAtTheNextBeat) {
    config.http_sse_heartbeat = 1;
    options.heartbeat_unit = 10ms;
    auto& s = start();
    Session session = open_session(s.port());
    EXPECT_EQ(exchange(s.port(), post("/mcp?session=" + session.id, tool_call(1, "hold:late"))).first, 202U);
    // The search has to be running before the client goes away; otherwise the test would not cover
    // a session that ends with a call in progress.
    ASSERT_TRUE(testing::wait_until([&] { return engine->holding() != 0; }));
    ::testing::internal::CaptureStderr();
    session.stream->close();
    testing::wait_until([&] { return s.state().sessions->size() == 0; });
    EXPECT_EQ(s.state().sessions->size(), 0U);
    // Harmless if the search has already ended through a stop: the name is merely added to the
    // set. Either way holding() falls to 0, so no search is left waiting when the test ends.
    engine->release("late");
    testing::wait_until([&] { return engine->holding() == 0; });
    EXPECT_EQ(
        exchange(s.port(), post("/mcp?session=" + session.id, R"({"jsonrpc":"2.0","id":2,"method":"ping"})"))
            .first,
        400U);
    const auto log = testing::parse_log(::testing::internal::GetCapturedStderr());
    bool closed = false;
    for (const auto& line : testing::messages_at(log, "INFO"))
        closed |= line.starts_with("MCP SSE 连接关闭 (存活: ~");
    EXPECT_TRUE(closed);
}

TEST_F(McpTransport, ShutdownEndsOpenSessionsAndASearchInFlight) {
    auto& s = start();
    std::vector<Session> sessions;
    for (int i = 0; i < 3; ++i) sessions.push_back(open_session(s.port()));
    EXPECT_EQ(exchange(s.port(), post("/mcp?session=" + sessions[0].id, tool_call(1, "hold:never"))).first,
              202U);
    ASSERT_TRUE(testing::wait_until([&] { return engine->holding() != 0; }));
    // "never" is not released, and the engine's own limit of at least 20 seconds is longer than
    // the five given here. The server can therefore finish in time only if shutdown does not wait
    // for the search to run its course.
    EXPECT_TRUE(s.stop(5s));
    for (auto& session : sessions) {
        session.stream->wait_for("never arrives");  // returns at the end of the stream
    }
}

// HEAD is served by the GET handler. Opening a session for it would hold a connection slot, a store entry
// and a heartbeat for a client that reads nothing, a cheap way to fill the connection limit.
TEST_F(McpTransport, HeadOnTheEventStreamAnswersTheHeaderAndOpensNothing) {
    // With a single slot, one HEAD that kept it would turn the next one into a 503. Three in a row
    // with 200 show that the slot is not used.
    config.http_max_sse_connections = 1;
    auto& s = start();
    for (int i = 0; i < 3; ++i) {
        Client c(s.port());
        c.send("HEAD /sse?key=test-key HTTP/1.1\r\nHost: t\r\n\r\n");
        const std::string head = c.head();
        EXPECT_EQ(head.substr(0, 15), "http/1.1 200 ok") << head;
        EXPECT_NE(head.find("content-type: text/event-stream\r\n"), std::string::npos) << head;
        EXPECT_NE(head.find("cache-control: no-cache\r\n"), std::string::npos) << head;
        EXPECT_FALSE(c.wait_for("\n")) << "no event, and the connection ends";
        EXPECT_EQ(c.body(), "");
    }
    EXPECT_EQ(s.state().sessions->size(), 0U);
    EXPECT_EQ(s.state().sse_connections->count.load(), 0U);
    // The only slot is still there for a real session; with it taken, HEAD shows the GET's 503.
    Session session = open_session(s.port());
    EXPECT_EQ(session.id.size(), 36U);
    Client full(s.port());
    full.send("HEAD /sse?key=test-key HTTP/1.1\r\nHost: t\r\n\r\n");
    EXPECT_EQ(full.response().first, 503U);
    // Still only the session opened by the GET: the refused HEAD has left nothing in the store
    // either.
    EXPECT_EQ(s.state().sessions->size(), 1U);
    // And it is checked for its key like the GET.
    Client keyless(s.port());
    keyless.send("HEAD /sse HTTP/1.1\r\nHost: t\r\n\r\n");
    EXPECT_EQ(keyless.response().first, 401U);
}

// ---- Long calls: progress notifications and cancellation.

std::string call_with_token(int id, const std::string& query) {
    // The token is made from the id, "p7" for id 7, so a test can tell whose notifications it
    // sees. As in tool_call(), the query is not escaped.
    return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
           R"(,"method":"tools/call","params":{"_meta":{"progressToken":"p)" + std::to_string(id) +
           R"("},"name":"veltrin","arguments":{"query":")" + query + R"("}}})";
}

std::string cancellation(int id) {
    // A notification, so it has no id of its own. requestId names the call to stop and is a
    // number, like the ids the calls are made with.
    return R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":)" +
           std::to_string(id) + "}}";
}

// Goes in as the extra headers of post(), so each line ends with its own line break. It carries
// the key as well as the media types: a call is streamed only when text/event-stream is accepted
// and the call has a token.
constexpr const char* STREAM_ACCEPT =
    "Authorization: Bearer test-key\r\nAccept: application/json, text/event-stream\r\n";

TEST_F(McpTransport, ASessionCallWithATokenGetsNotificationsAndACancellationStopsIt) {
    auto& s = start();
    Session a = open_session(s.port());
    Session b = open_session(s.port());
    // Both sessions use id 7 on purpose: a cancellation has to be looked up within its session and
    // not by id alone.
    ASSERT_EQ(exchange(s.port(), post("/mcp?session=" + a.id, call_with_token(7, "hold:a"))).first, 202U);
    ASSERT_EQ(exchange(s.port(), post("/mcp?session=" + b.id, call_with_token(7, "hold:b"))).first, 202U);
    ASSERT_TRUE(a.stream->wait_for(R"("message":"开始搜索","progress":0,"progressToken":"p7")"));
    // Both searches have to be held before one is cancelled, so that the stop meets a running
    // search and is counted by the engine.
    ASSERT_TRUE(testing::wait_until([&] { return engine->holding() == 2; }));

    // Another session's cancellation of the same id stops nothing here; this session's stops its call.
    ASSERT_EQ(exchange(s.port(), post("/mcp?session=" + b.id, cancellation(7))).first, 202U);
    ASSERT_TRUE(testing::wait_until([&] { return engine->stopped() == 1; }));
    // No call has id 99 in this session. The cancellation is still accepted, and it must leave
    // call 7 alone.
    ASSERT_EQ(exchange(s.port(), post("/mcp?session=" + a.id, cancellation(99))).first, 202U);
    // Both cancellations are answered as any notification is.
    ASSERT_TRUE(b.stream->wait_for("Method not found: notifications/cancelled"));
    ASSERT_TRUE(a.stream->wait_for("Method not found: notifications/cancelled"));
    engine->release("a");
    // The engine's count does not say which search was stopped. This does: the call of session a
    // still gets its result, while session b has neither a result nor an error for the same id.
    ASSERT_TRUE(a.stream->wait_for(R"("id":7,"result")"));
    EXPECT_EQ(b.stream->body().find(R"("id":7,"result")"), std::string::npos);
    EXPECT_EQ(b.stream->body().find(R"("id":7,"error")"), std::string::npos);
    EXPECT_EQ(engine->stopped(), 1U);
}

// Stopping a call needs no room: a cancellation reaches a session whose backlog is full, and the call it
// names ends without an answer while the others answer.
TEST_F(McpTransport, ACancellationReachesASessionWhoseBacklogIsFull) {
    Session session;
    std::string target;
    ASSERT_NO_FATAL_FAILURE(open_full_session(session, target));
    auto& s = *service;
    ASSERT_TRUE(testing::wait_until([&] { return engine->holding() == 3; }));
    EXPECT_EQ(exchange(s.port(), post(target, tool_call(4, "q"))).first, 429U);
    EXPECT_EQ(exchange(s.port(), post(target, cancellation(2))).first, 202U);
    // The stop has to be seen before the release: the three calls wait on the same name, so an
    // earlier release could let call 2 finish with an answer.
    ASSERT_TRUE(testing::wait_until([&] { return engine->stopped() == 1; }));
    engine->release("a");
    ASSERT_TRUE(session.stream->wait_for(R"("id":1,"result")"));
    ASSERT_TRUE(session.stream->wait_for(R"("id":3,"result")"));
    EXPECT_EQ(session.stream->body().find(R"("id":2,)"), std::string::npos);
    // No room was taken for it, and none for its answer.
    EXPECT_EQ(session.stream->body().find("notifications/cancelled"), std::string::npos);
}

TEST_F(McpTransport, HttpStreamsTheAnswerOfACallWithATokenToAClientThatAcceptsEvents) {
    auto& s = start();
    {
        Client c(s.port());
        c.send(post("/http", call_with_token(1, "q"), "application/json", STREAM_ACCEPT));
        const std::string head = c.head();
        EXPECT_NE(head.find("content-type: text/event-stream"), std::string::npos) << head;
        EXPECT_NE(head.find("x-accel-buffering: no\r\n"), std::string::npos) << head;
        EXPECT_NE(head.find("connection: close"), std::string::npos) << head;
        ASSERT_TRUE(c.wait_for(R"("id":1,"result")"));
        const std::string body = c.body();
        // Position 0 means the body starts with this text: first the notification, then the
        // result, with nothing before or between them. The text stops after the content, so what
        // follows in the result is not compared.
        EXPECT_EQ(
            body.find(
                "event: message\ndata: "
                R"({"jsonrpc":"2.0","method":"notifications/progress","params":{"message":"开始搜索","progress":0,"progressToken":"p1"}})"
                "\n\nevent: message\ndata: "
                R"({"jsonrpc":"2.0","id":1,"result":{"content":[{"text":"answer to q","type":"text"}],)"),
            0U)
            << body;
    }
    // Without a token, or without text/event-stream in Accept: the JSON answer, as always.
    for (const auto& [body, headers] :
         {std::pair{tool_call(2, "q"), std::string(STREAM_ACCEPT)},
          std::pair{call_with_token(3, "q"), std::string("Authorization: Bearer test-key\r\n")}}) {
        // The first pair accepts events but has no token, the second has a token but does not
        // accept events. Both lack one of the two conditions and get a plain JSON body.
        Client c(s.port());
        c.send(post("/http", body, "application/json", headers));
        const auto [status, answer] = c.response();
        EXPECT_EQ(status, 200U);
        EXPECT_EQ(answer.rfind(R"({"jsonrpc":"2.0","id":)", 0), 0U) << answer;
        EXPECT_EQ(answer.find("notifications/progress"), std::string::npos);
    }
}

TEST_F(McpTransport, ClosingAStreamedHttpAnswerOrACancellationFromTheSameClientStopsItsSearch) {
    auto& s = start();
    {
        Client c(s.port());
        c.send(post("/http", call_with_token(1, "hold:closed"), "application/json", STREAM_ACCEPT));
        // The head has to be taken off before wait_for() can decode the chunks behind it. The
        // first notification then shows that the call is under way when the client closes.
        c.head();
        ASSERT_TRUE(c.wait_for("开始搜索"));
        c.close();
    }
    ASSERT_TRUE(testing::wait_until([&] { return engine->stopped() == 1; }));

    Client c(s.port());
    c.send(post("/http", call_with_token(2, "hold:named"), "application/json", STREAM_ACCEPT));
    c.head();
    ASSERT_TRUE(c.wait_for("开始搜索"));
    // The same id from a client presenting the key otherwise is another client: nothing stops.
    EXPECT_EQ(exchange(s.port(), post("/http?key=test-key", cancellation(2))).first, 200U);
    // A cancellation takes effect before it is answered: the call is still registered, so still running.
    EXPECT_EQ(s.state().http_calls->size(), 1U);
    EXPECT_EQ(exchange(s.port(), post("/http", cancellation(2), "application/json",
                                      "Authorization: Bearer test-key\r\n"))
                  .first,
              200U);
    // The count was 1 after the closed stream, so 2 means that the call named in the cancellation
    // has been stopped as well.
    ASSERT_TRUE(testing::wait_until([&] { return engine->stopped() == 2; }));
    // The stream ends without an answer.
    c.wait_for(R"("id":2,"result")");
    // The wait above runs until the stream ends and its result is not used; by then the body is
    // complete, and an answer to call 2 would be in it.
    EXPECT_EQ(c.body().find(R"("id":2,)"), std::string::npos) << c.body();
    EXPECT_EQ(engine->stopped(), 2U);
}

}  // namespace
}  // namespace veltrin::http
