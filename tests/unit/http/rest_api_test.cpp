// The route table, layers and REST handlers through real sockets on 127.0.0.1, with the real search client
// against the fake provider.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <regex>
#include <set>

#include "engine/search_client.h"
#include "http/http_server.h"
#include "support/fake_provider.h"
#include "unit/engine/engine_test_util.h"
#include "unit/net/net_test_util.h"

namespace veltrin::http {
namespace {

using namespace std::chrono_literals;

using testing::FakeProvider;
using testing::LogCapture;
using testing::Parsed;
using testing::RawClient;
using testing::RecordedRequest;
using testing::Reply;
using testing::request;

// Shared by every App and also searched for in captured logs, so it has to be text that no
// ordinary log line would contain.
const std::string KEY = "k-secret";
// Built from KEY, which must stay above it: globals in one file are initialised top to bottom.
// Each header constant ends in CRLF, so AUTH + JSON is a ready header block.
const std::string AUTH = "Authorization: Bearer " + KEY + "\r\n";
const std::string JSON = "Content-Type: application/json\r\n";

// Answers searches with "答案: {question}" and split requests with `plan` numbered sub-questions.
Reply scripted(const RecordedRequest& r) {
    // Split requests are answered first, so a question containing "fail" still gets a plan; only a
    // plain search with that word is refused. The three parts match the tests that set
    // max_query_plan to 3.
    if (r.is_split_request()) return Reply::planner(r, {"一", "二", "三"});
    if (r.user_message().find("fail") != std::string::npos) return Reply::status_body(401, "bad key");
    return Reply::answer(r, "答案: " + r.user_message());
}

// The router of create_router on a server of its own, with pings every 20 ms per heartbeat second.
class App {
public:
    // Takes the config by value, so the key, body limit and heartbeat set here never reach the
    // fixture's copy. The default limit is 1 << 20, or 1048576 bytes.
    explicit App(Config config, std::size_t body_limit = 1 << 20) {
        config.http_api_key = KEY;
        config.http_max_body_size = body_limit;
        config.http_sse_heartbeat = 1;
        // The const copy is made after the overrides above; a setting changed on `config` below
        // this line would reach neither the client nor the router.
        auto shared = std::make_shared<const Config>(config);
        auto client = std::make_shared<const SearchClient>(*SearchClient::create(*shared));
        HttpOptions options;
        // One heartbeat second of config times 20 ms gives a ping every 20 ms, so the stream tests
        // see several without waiting for real seconds.
        options.heartbeat_unit = 20ms;
        AppRouter app = create_router(shared, client, context_.get_executor(), options);
        state_ = app.state;
        // Two threads run the context, so the server gets a strand that keeps its own handlers
        // from running at the same time. Only the router is moved out of `app`; the state was
        // taken from it just before.
        server_.emplace(asio::make_strand(context_), std::move(app.router), net::ServerOptions{});
        // Port 0 lets the system pick a free port, so Apps and parallel test runs do not collide.
        // Listening starts before the constructor returns, so a test can connect at once.
        port_ = *server_->listen("127.0.0.1", 0);
        // Spawned before the threads start: run() on a context without work returns immediately,
        // and the threads would end before serving anything. The future becomes ready when the
        // server's run() finishes.
        done_ = asio::co_spawn(context_, server_->run(), asio::use_future);
        for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { context_.run(); });
    }
    // Shutdown is requested while both threads still run the context, because the server's
    // coroutine needs them to finish. The wait is bounded, so after ten seconds teardown goes on
    // either way. The server goes before the context is stopped, and the threads are joined last:
    // they use context_, and destroying a joinable std::thread ends the process.
    ~App() {
        state_.reset();
        server_->shutdown();
        done_.wait_for(10s);
        server_.reset();
        context_.stop();
        for (auto& t : threads_) t.join();
    }
    std::uint16_t port() const { return port_; }
    const SharedState& state() const { return state_; }

private:
    // Declared first so that it is destroyed last: the server holds an executor of this context.
    asio::io_context context_;
    std::optional<net::Server> server_;
    SharedState state_;
    std::uint16_t port_ = 0;
    std::future<void> done_;
    std::vector<std::thread> threads_;
};

// Sends a good key and the JSON content type, so a refusal can only be about the body, the query
// or the search itself.
Parsed post_search(std::uint16_t port, const std::string& body, const std::string& path = "/api/search") {
    return testing::exchange(port, request("POST", path, AUTH + JSON, body));
}

// ordered_json keeps members in the order received, while plain nlohmann::json would sort them and
// hide a change of order. A body that is not JSON throws, which fails the test.
nlohmann::ordered_json body_json(const Parsed& p) { return nlohmann::ordered_json::parse(p.body); }

// Checks the whole shape of a JSON error: exactly three members in this order. The request id is
// random, so only its length is compared here; the query test below checks that ids differ.
void expect_error(const Parsed& p, unsigned status, const std::string& code, const std::string& message) {
    EXPECT_EQ(p.status, status) << p.head << p.body;
    EXPECT_EQ(p.header("content-type"), "application/json");
    const auto doc = body_json(p);
    std::vector<std::string> keys;
    for (auto it = doc.begin(); it != doc.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"error", "code", "request_id"}));
    EXPECT_EQ(doc["error"], message);
    EXPECT_EQ(doc["code"], code);
    EXPECT_EQ(doc["request_id"].get<std::string>().size(), 36u);
}

// gtest builds a new fixture for each test, so the provider's request count starts at zero and
// config changes do not leak. An App is local to the test body and is therefore gone before the
// provider it calls.
class RestApi : public ::testing::Test {
protected:
    // Must stay above `config`, whose initialiser asks the provider for its URL.
    FakeProvider provider{scripted};
    Config config = testing::test_config(provider.url());
};

// Sent without a key or an Origin header.
TEST_F(RestApi, HealthReportsTheServiceAndItsUptime) {
    App app(config);
    const Parsed p = testing::exchange(app.port(), request("GET", "/health"));
    EXPECT_EQ(p.status, 200u);
    EXPECT_EQ(p.header("content-type"), "application/json");
    // Compared as text, which also fixes member order and spacing. The uptime of 0 relies on
    // asking within the first second of the App's life.
    EXPECT_EQ(p.body,
              R"({"status":"healthy","service":"veltrin-server","version":"1.3.2","uptime_seconds":0})");
    // Vary is sent even when the request names no origin, so a cache does not reuse this answer
    // for a cross-origin request.
    EXPECT_EQ(p.header("vary"), "origin, access-control-request-method, access-control-request-headers");
    EXPECT_FALSE(p.header("access-control-allow-origin"));
}

TEST_F(RestApi, SearchAnswersWithTheResultDocument) {
    // A plan of 1 searches directly; a plan of 3 goes through the split request and joins three
    // answers.
    for (std::uint32_t plan : {1u, 3u}) {
        // Has to precede the App, which copies the config when built.
        config.max_query_plan = plan;
        App app(config);
        LogCapture capture;
        // In a raw string the \n is a JSON escape of two characters, which the server decodes to a
        // real newline. The query thus has blanks on both sides to trim.
        const Parsed p = post_search(app.port(), R"({"query":"  北京天气\n"})");
        ASSERT_EQ(p.status, 200u) << p.body;
        EXPECT_EQ(p.header("content-type"), "application/json");
        const auto doc = body_json(p);
        std::vector<std::string> keys;
        for (auto it = doc.begin(); it != doc.end(); ++it) keys.push_back(it.key());
        // "sub_queries" is present only after a split, and then comes last.
        std::vector<std::string> expected_keys{"result", "query", "duration_ms", "model", "timestamp"};
        if (plan == 3) expected_keys.emplace_back("sub_queries");
        EXPECT_EQ(keys, expected_keys);
        EXPECT_EQ(doc["query"], "  北京天气\n");  // as received
        EXPECT_EQ(doc["model"], "search-model");
        // Only the type is checked, since a search against the local provider may well take 0 ms.
        EXPECT_TRUE(doc["duration_ms"].is_number_unsigned());
        EXPECT_TRUE(doc["timestamp"].get<std::string>().ends_with("+00:00"));
        if (plan == 1) {
            EXPECT_EQ(doc["result"], "答案: 北京天气");  // the search ran on the trimmed text
        } else {
            EXPECT_EQ(doc["sub_queries"], 3);
            // The third section's heading shows that the joined text reaches the last
            // sub-question.
            EXPECT_NE(doc["result"].get<std::string>().find("## 子查询 3 结果"), std::string::npos);
        }
        const auto debug = capture.at("DEBUG");
        EXPECT_TRUE(std::any_of(debug.begin(), debug.end(), [](const std::string& m) {
            return m.starts_with("搜索完成: ") && m.ends_with(" ms");
        }));
    }
}

TEST_F(RestApi, QueriesAreCheckedInOrderBeforeAnySearch) {
    // With a limit of 12, "javascript:x" is exactly 12 characters long, so it passes the length
    // check and is refused for its content.
    config.max_query_length = 12;
    App app(config);
    const struct {
        // The blank query includes U+3000, the ideographic space, so trimming has to go beyond
        // ASCII. The long one has 10 + 3 = 13 characters in 39 bytes, and the warning reports the
        // 13. The last has 8 + 11 = 19 characters and breaks both rules, but gets only the length
        // message.
        std::string query;
        std::string warning;
        std::string message;
    } cases[] = {
        {" \n\t\u3000", "空查询", "查询不能为空"},
        {"一二三四五六七八九十一二三", "查询过长: 13 字符", "查询长度不能超过 12 字符"},
        {"a<script>", "检测到潜在恶意内容", "查询包含非法字符"},
        {"javascript:x", "检测到潜在恶意内容", "查询包含非法字符"},
        {"<SCRIPT>", "检测到潜在恶意内容", "查询包含非法字符"},
        {"JavaScript:x", "检测到潜在恶意内容", "查询包含非法字符"},
        // Length is checked before content.
        {"<script>javascript:", "查询过长: 19 字符", "查询长度不能超过 12 字符"},
    };
    std::set<std::string> ids;
    for (const auto& c : cases) {
        // The stream route runs the same checks before it opens a stream, so a refusal there is an
        // ordinary JSON error with status 400.
        for (const std::string path : {"/api/search", "/api/search/stream"}) {
            LogCapture capture;
            // dump() escapes the newline and tab, which may not stand raw inside a JSON string.
            const Parsed p = post_search(app.port(), nlohmann::json{{"query", c.query}}.dump(), path);
            expect_error(p, 400, "INVALID_REQUEST", c.message);
            ids.insert(body_json(p)["request_id"].get<std::string>());
            // The capture is new for each request, so comparing the full list also proves that one
            // refusal logs exactly one warning.
            EXPECT_EQ(capture.at("WARN"), std::vector<std::string>{c.warning}) << c.query;
        }
    }
    // Seven queries on two routes make 14 requests; a repeated id would leave the set smaller.
    EXPECT_EQ(ids.size(), 14u);  // a fresh id every time
    // Must come before the accepted query below, which does reach the provider.
    EXPECT_EQ(provider.request_count(), 0u);
    // Twelve CJK characters (36 bytes) are within a limit of twelve characters.
    EXPECT_EQ(post_search(app.port(), R"({"query":"一二三四五六七八九十一二"})").status, 200u);
}

TEST_F(RestApi, AFailedSearchIsASearchError) {
    App app(config);
    LogCapture capture;
    const Parsed p = post_search(app.port(), R"({"query":"fail please"})");
    const std::string shown = "API 错误 (HTTP 401): 认证失败，请检查 API_KEY 是否正确";
    // The provider's 401 becomes a 500 here, because the client's own key was fine. The provider's
    // body, "bad key", is not passed on.
    expect_error(p, 500, "SEARCH_ERROR", shown);
    // A fatal check, since back() on an empty list is undefined.
    ASSERT_FALSE(capture.at("ERROR").empty());
    EXPECT_EQ(capture.at("ERROR").back(), "搜索失败: " + shown);
}

TEST_F(RestApi, BodiesThatAreNotASearchRequestGetTheFrameworkRejections) {
    // The limit of 64 bytes is above every body in the table, so those reach the content type and
    // JSON checks; only the last request exceeds it.
    App app(config, 64);
    const struct {
        std::string headers;
        std::string body;
        unsigned status;
        // Columns count from 1. In {"q":1} the missing field is noticed at the closing brace,
        // column 7; in {"query":5} the 5 itself is column 10.
        std::string text;
    } cases[] = {
        {"", R"({"query":"q"})", 415, "Expected request with `Content-Type: application/json`"},
        {JSON, "{", 400,
         "Failed to parse the request body as JSON: EOF while parsing an object at line 1 column 1"},
        {JSON, R"({"q":1})", 422,
         "Failed to deserialize the JSON body into the target type: missing field `query` at line 1 column "
         "7"},
        {JSON, R"({"query":5})", 422,
         "Failed to deserialize the JSON body into the target type: invalid type: integer `5`, expected a "
         "string "
         "at line 1 column 10"},
    };
    // The first case has a valid body but no content type, so its 415 is about the header alone.
    for (const auto& c : cases) {
        const Parsed p =
            testing::exchange(app.port(), request("POST", "/api/search", AUTH + c.headers, c.body));
        EXPECT_EQ(p.status, c.status) << c.body;
        EXPECT_EQ(p.body, c.text) << c.body;
    }
    // A declared length above the limit is refused before anything else runs: no log lines, no key check.
    LogCapture capture;
    // The body is 10 + 100 + 2 = 112 bytes against a limit of 64. No key is sent either, so a 413
    // rather than a 401 shows which check comes first.
    const Parsed big = testing::exchange(
        app.port(), request("POST", "/api/search", JSON, R"({"query":")" + std::string(100, 'a') + "\"}"));
    EXPECT_EQ(big.status, 413u);
    EXPECT_EQ(big.body, "length limit exceeded");
    EXPECT_EQ(big.header("content-type"), "text/plain; charset=utf-8");
    EXPECT_TRUE(capture.parsed().lines.empty()) << capture.text();
}

TEST_F(RestApi, TheKeyGuardsTheApiGroupAndTheNotFoundAnswer) {
    App app(config);
    const std::string wrong = "Authorization: Bearer nope\r\n";
    // The pairs show the order of checks: GET /api/search is 401 without a key and 405 with one,
    // so the key is checked before the method. A key in the query string counts on /sse but not on
    // /api/search. "Bearer" is case-sensitive, yet a bare key without a scheme is accepted, hence
    // the 404 for /nothing. /favicon.ico, /api/configuration and /health ask for no key.
    const struct {
        std::string method;
        std::string target;
        std::string headers;
        unsigned status;
        std::vector<std::string> warnings;
    } cases[] = {
        {"GET", "/api/search", "", 401, {"认证失败: 缺少 Authorization header"}},
        {"GET", "/api/search", AUTH, 405, {}},
        {"POST", "/api/search?key=" + KEY, JSON, 401, {"认证失败: 缺少 Authorization header"}},
        {"POST", "/api/search", wrong + JSON, 401, {"认证失败: API key 不匹配"}},
        {"POST",
         "/api/search/stream",
         "Authorization: bearer " + KEY + "\r\n" + JSON,
         401,
         {"认证失败: API key 不匹配"}},
        {"GET", "/nothing", "", 401, {"认证失败: 缺少 Authorization header"}},
        {"GET", "/nothing", "Authorization: " + KEY + "\r\n", 404, {}},
        {"GET", "/favicon.ico", "", 404, {}},
        {"GET", "/api/configuration", "", 404, {}},
        {"POST", "/health", "", 405, {}},
        {"GET", "/health", wrong, 200, {}},
        {"GET", "/sse?key=nope", "", 401, {"SSE 认证失败: query 参数中的 API key 不匹配"}},
        // A good key passes: the method decides (GET would open an event stream).
        {"POST", "/sse?key=" + KEY, "", 405, {}},
        {"POST", "/http", "", 401, {"MCP HTTP 认证失败: 缺少 Authorization header 或 key 参数"}},
    };
    for (const auto& c : cases) {
        // At Info level the capture also holds request lines, so the search for the key below
        // covers logged targets such as /api/search?key=...
        LogCapture capture(log::Level::Info);
        const Parsed p = testing::exchange(app.port(), request(c.method, c.target, c.headers));
        EXPECT_EQ(p.status, c.status) << c.method << ' ' << c.target;
        // An empty expected list means that no warning at all may be logged.
        EXPECT_EQ(capture.at("WARN"), c.warnings) << c.method << ' ' << c.target;
        if (c.status == 401) {
            // Bare: no body, no content type, no challenge; the outer layers' headers are there.
            EXPECT_EQ(p.body, "");
            EXPECT_FALSE(p.header("content-type"));
            EXPECT_FALSE(p.header("www-authenticate"));
            EXPECT_TRUE(p.header("vary"));
        }
        EXPECT_EQ(capture.text().find(KEY), std::string::npos) << "the key reached the log";
    }
}

TEST_F(RestApi, CrossOriginHeadersFollowThePolicy) {
    ::unsetenv("AI_CORS_ORIGINS");
    // Built with AI_CORS_ORIGINS unset, so the default origins apply whatever the environment of
    // the test run holds.
    App app(config);
    const std::string vary = "origin, access-control-request-method, access-control-request-headers";
    // Origins are compared as exact text: another port or an upper-case host is a different
    // origin.
    const struct {
        std::string origin;
        std::optional<std::string> allowed;
    } cases[] = {{"http://localhost", "http://localhost"},
                 {"http://127.0.0.1", "http://127.0.0.1"},
                 {"http://localhost:8080", std::nullopt},
                 {"http://LOCALHOST", std::nullopt},
                 {"https://evil.example", std::nullopt}};
    for (const auto& c : cases) {
        const std::string origin = "Origin: " + c.origin + "\r\n";
        const Parsed plain = testing::exchange(app.port(), request("GET", "/health", origin));
        // A refused origin still gets its answer; only the allow header is absent, and it is the
        // browser that then withholds the response from the page.
        EXPECT_EQ(plain.status, 200u);
        EXPECT_EQ(plain.header("access-control-allow-origin"), c.allowed) << c.origin;
        EXPECT_EQ(plain.header("vary"), vary);

        // A preflight is answered by the layer: no key check, no handler, no log lines.
        LogCapture capture;
        const Parsed preflight = testing::exchange(
            app.port(),
            request("OPTIONS", "/api/search", origin + "Access-Control-Request-Method: POST\r\n"));
        EXPECT_EQ(preflight.status, 200u);
        EXPECT_EQ(preflight.body, "");
        // The preflight of a refused origin looks the same as an allowed one, with status 200 and
        // the method and header lists, apart from this header.
        EXPECT_EQ(preflight.header("access-control-allow-origin"), c.allowed) << c.origin;
        EXPECT_EQ(preflight.header("access-control-allow-methods"),
                  "get,post,options");  // the head is lower-cased
        EXPECT_EQ(preflight.header("access-control-allow-headers"),
                  "content-type,authorization,x-request-id");
        EXPECT_EQ(preflight.header("vary"), vary);
        EXPECT_FALSE(preflight.header("access-control-allow-credentials"));
        EXPECT_TRUE(capture.parsed().lines.empty()) << capture.text();
    }
}

TEST_F(RestApi, EveryOriginWithAnyAndWithAStar) {
    // Covers the word in upper case and a star that is one entry among others.
    for (const char* value : {"ANY", "https://a.example,*"}) {
        ::setenv("AI_CORS_ORIGINS", value, 1);
        // The variable is set only while the App is built and removed before the request, so the
        // policy has to be read during construction.
        App app(config);
        ::unsetenv("AI_CORS_ORIGINS");
        const Parsed p =
            testing::exchange(app.port(), request("GET", "/health", "Origin: https://b.example\r\n"));
        // The answer is a literal star, not an echo of the origin that asked.
        EXPECT_EQ(p.header("access-control-allow-origin"), "*") << value;
    }
}

TEST_F(RestApi, RequestsAreLoggedQuietlyOrNotWithoutKeys) {
    App app(config);
    // Debug level is needed because the /health and /sse lines are logged below Info.
    LogCapture capture(log::Level::Debug);
    testing::exchange(app.port(), request("GET", "/health"));
    {
        // An event stream: its head is enough.
        testing::RawClient stream(app.port());
        stream.send(request("GET", "/sse?foo=1&key=" + KEY));
        // Waiting for the first event keeps this request's lines ahead of those of the next one;
        // the expected list is in order.
        EXPECT_TRUE(stream.read_until("event: endpoint"));
    }
    testing::exchange(app.port(), request("GET", "/missing"));
    const auto log = capture.parsed();
    std::vector<std::string> lines;
    for (const auto& line : log.lines) {
        if (line.message.starts_with("请求: ") || line.message.starts_with("响应: ")) {
            // The duration depends on the machine (a sanitizer build is slower): only its form is checked.
            static const std::regex duration(R"( \d+\.\d\ds$)");
            // "DEBUG 响应: 200 OK 0.01s" becomes "DEBUG 响应: 200 OK N.NNs". The pattern is anchored
            // at the end, so request lines pass unchanged.
            lines.push_back(std::regex_replace(line.level + " " + line.message, duration, " N.NNs"));
        }
    }
    // Only the value of `key` is masked; the rest of the query string, foo=1, stays readable.
    EXPECT_EQ(lines,
              (std::vector<std::string>{"DEBUG 请求: GET /health", "DEBUG 响应: 200 OK N.NNs",
                                        "DEBUG 请求: GET /sse?foo=1&key=***", "DEBUG 响应: 200 OK N.NNs",
                                        "INFO 请求: GET /missing", "INFO 响应: 401 Unauthorized N.NNs"}));
    EXPECT_EQ(capture.text().find(KEY), std::string::npos);
}

// A stream reader: keeps reading until a predicate on everything received holds or the deadline passes.
class StreamClient {
public:
    explicit StreamClient(std::uint16_t port) : socket_(context_) {
        socket_.connect({asio::ip::make_address("127.0.0.1"), port});
        // Five seconds is the limit for each recv, not for a whole read_until.
        timeval tv{5, 0};
        ::setsockopt(socket_.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }
    void send(std::string_view bytes) { asio::write(socket_, asio::buffer(bytes)); }
    // Everything received is kept and searched again from `from` after each chunk, so text split
    // across two reads is still found, and text that has already arrived returns true without
    // reading.
    bool read_until(std::string_view needle, std::size_t from = 0) {
        while (received_.find(needle, from) == std::string::npos) {
            char chunk[4096];
            const auto n = ::recv(socket_.native_handle(), chunk, sizeof chunk, 0);
            // Zero means the server closed the connection; a negative value is an error or the
            // receive timeout.
            if (n <= 0) return false;
            received_.append(chunk, static_cast<std::size_t>(n));
        }
        return true;
    }
    // The buffer only grows, so its size taken now can serve later as the `from` of a new search.
    const std::string& received() const { return received_; }

private:
    asio::io_context context_;
    asio::ip::tcp::socket socket_;
    std::string received_;
};

// The events of a stream as "name data" lines, pings counted apart, read until `until` has arrived.
struct Stream {
    std::vector<std::string> events;
    int pings = 0;
    std::string head;
};

// The result of the wait is not returned: if `until` never comes, whatever arrived is parsed and
// the caller's comparison of names fails.
Stream read_stream(StreamClient& client, const std::string& until) {
    Stream s;
    client.read_until(until);
    const std::string& raw = client.received();
    // Cut before the blank line, which also drops the CRLF of the last header. A check that ends
    // in \r\n therefore needs another header after the one it names.
    s.head = raw.substr(0, raw.find("\r\n\r\n"));
    std::size_t at = 0;
    while ((at = raw.find("event: ", at)) != std::string::npos) {
        const auto end = raw.find('\n', at);
        // "event: " is 7 characters and "data: " is 6. For "event: start" followed by "data: {}",
        // the name starts at at + 7 and the data at end + 1 + 6. Each event must be one event line
        // directly followed by one data line.
        const std::string name = raw.substr(at + 7, end - at - 7);
        const auto data_end = raw.find('\n', end + 1);
        const std::string data = raw.substr(end + 1 + 6, data_end - end - 1 - 6);
        // How many pings arrive, and between which events, depends on timing; leaving them out
        // makes the event list comparable.
        if (name == "ping") {
            ++s.pings;
            EXPECT_TRUE(data.starts_with(R"({"timestamp":")")) << data;
        } else {
            s.events.push_back(name + " " + data);
        }
        // Continuing after the data line keeps an "event: " inside the data from being read as an
        // event.
        at = data_end;
    }
    return s;
}

std::vector<std::string> names(const Stream& s) {
    std::vector<std::string> out;
    // Cuts at the first space, which works because event names contain none; the JSON after it
    // may.
    for (const auto& e : s.events) out.push_back(e.substr(0, e.find(' ')));
    return out;
}

TEST_F(RestApi, StreamOfADirectSearch) {
    App app(config);
    StreamClient client(app.port());
    client.send(request("POST", "/api/search/stream", AUTH + JSON, R"({"query":" 北京天气 "})"));
    const Stream s = read_stream(client, "event: complete");
    EXPECT_NE(s.head.find("HTTP/1.1 200 OK"), std::string::npos);
    EXPECT_NE(RawClient::lower(s.head).find("content-type: text/event-stream"), std::string::npos);
    EXPECT_NE(RawClient::lower(s.head).find("cache-control: no-cache"), std::string::npos);
    EXPECT_NE(RawClient::lower(s.head).find("x-accel-buffering: no\r\n"), std::string::npos);
    // Fatal, because the lines below index three events.
    ASSERT_EQ(names(s), (std::vector<std::string>{"start", "result", "complete"}));
    // The stream reports the trimmed query, whereas /api/search returns it as received.
    EXPECT_EQ(s.events[0], R"(start {"query":"北京天气"})");
    EXPECT_EQ(s.events[1], R"(result {"content":"答案: 北京天气","index":0})");
    // Skips "complete ", 8 letters and a space, to reach the JSON.
    const auto complete = nlohmann::ordered_json::parse(s.events[2].substr(9));
    std::vector<std::string> keys;
    for (auto it = complete.begin(); it != complete.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"duration_ms", "model", "timestamp", "total"}));
    EXPECT_EQ(complete["model"], "search-model");
    EXPECT_EQ(complete["total"], 1);
    EXPECT_GE(s.pings, 1);  // the first one at once

    // The stream stays open after "complete" and goes on pinging until the client leaves.
    const auto before = client.received().size();
    // Searching from `before` ignores the pings already received, so only a new one counts.
    ASSERT_TRUE(client.read_until(std::string("event: ping"), before));
    EXPECT_EQ(client.received().find("event: complete", before), std::string::npos);
}

TEST_F(RestApi, StreamOfAMultiDimensionalSearchAndOfAFailedSplit) {
    config.max_query_plan = 3;
    {
        // The inner scope ends this App before the provider's handler is replaced below.
        App app(config);
        StreamClient client(app.port());
        client.send(request("POST", "/api/search/stream", AUTH + JSON, R"({"query":"北京天气"})"));
        const Stream s = read_stream(client, "event: complete");
        // One progress event for each of the three sub-questions, then a single result for the
        // joined answer.
        EXPECT_EQ(names(s), (std::vector<std::string>{"start", "split_complete", "progress", "progress",
                                                      "progress", "result", "complete"}));
    }
    // The split request is the first call to the provider, so with every call failing the stream
    // ends up with neither split_complete nor progress.
    provider.set_handler([](const RecordedRequest& r) { return Reply::status_body(500, "down"); });
    App app(config);
    LogCapture capture;
    StreamClient client(app.port());
    client.send(request("POST", "/api/search/stream", AUTH + JSON, R"({"query":"北京天气"})"));
    const Stream s = read_stream(client, "event: error");
    ASSERT_EQ(names(s), (std::vector<std::string>{"start", "error"}));
    const auto error = nlohmann::ordered_json::parse(s.events[1].substr(6));
    EXPECT_EQ(error["code"], "SEARCH_ERROR");
    // The text is taken from the event and looked for in the log, so the test requires both to
    // agree without fixing the wording.
    const std::string message = error["message"];
    EXPECT_EQ(capture.at("ERROR").back(), "SSE 搜索失败: " + message);
    // Still open: pings follow, no complete.
    const auto before = client.received().size();
    ASSERT_TRUE(client.read_until(std::string("event: ping"), before));
    // Searches the whole stream from its start, not just the part after `before`.
    EXPECT_EQ(client.received().find("event: complete"), std::string::npos);
}

}  // namespace
}  // namespace veltrin::http
