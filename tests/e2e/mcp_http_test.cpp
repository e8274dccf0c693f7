// MCP over HTTP and SSE through the real binary, its real engine and the fake provider: what a session
// sees on the wire, what happens to an answer whose stream is gone, the connection limit, a stop with
// sessions open and a search in flight, reloads while searches run, and clients without credentials.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/fake_provider.h"
#include "support/process.h"
#include "support/raw_connection.h"

namespace veltrin::testing {
namespace {

// The same key is put into the server's environment, the configuration file and the bearer header,
// so a request built here authenticates until a test writes a different key and reloads.
const std::string KEY = "mcp-e2e-key";

using Connection = RawConnection;

// Carries no key: a message to a session is admitted by the session id in its target alone. The
// length is counted in bytes, so Chinese text in a body is declared correctly.
std::string post(const std::string& target, const std::string& body) {
    return "POST " + target +
           " HTTP/1.1\r\nHost: e2e\r\nConnection: close\r\nContent-Type: application/json\r\n" +
           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// Sends one request on a fresh connection and returns the first response line. When nothing
// arrives, find gives npos and substr yields an empty string, so the caller's comparison fails
// instead of throwing.
std::string status_of(std::uint16_t port, const std::string& request) {
    Connection c(port);
    c.send(request);
    c.read_until("\r\n\r\n");
    return c.received().substr(0, c.received().find("\r\n"));
}

class McpServer {
public:
    // Members are initialised in declaration order, so the home directory and the port exist
    // before the child's environment and arguments are built from them.
    McpServer(const std::string& api_url, const Env& extra = {}) : port_(free_loopback_port()) {
        Env env = configured_env(home_, api_url);
        env["AI_HTTP_API_KEY"] = KEY;
        // Applied last, so a test can override anything set by default, the key included.
        for (const auto& [k, v] : extra) env[k] = v;
        child_ = std::make_unique<Child>(
            server_path(), std::vector<std::string>{"--mode", "http", "--port", std::to_string(port_)}, env);
    }
    bool wait_ready() {
        if (!child_->wait_for_stderr("请求体大小限制")) return false;
        // The log line alone does not prove that the port accepts connections, so short-lived
        // connections are tried until one succeeds, at most 1000 times.
        for (int i = 0; i < 1000; ++i) {
            if (Connection(port_).connected()) return true;
            std::this_thread::yield();
        }
        return false;
    }
    std::uint16_t port() const { return port_; }
    Child& child() { return *child_; }
    const TempDir& home() const { return home_; }

    // GET /sse; returns the stream and the session id read from its endpoint event.
    std::pair<std::unique_ptr<Connection>, std::string> open_session() {
        auto c = std::make_unique<Connection>(port_);
        c->send("GET /sse HTTP/1.1\r\nHost: e2e\r\nAuthorization: Bearer " + KEY + "\r\n\r\n");
        std::string id;
        // Reading as far as the tools list means that the endpoint event, which comes earlier, is
        // already in the buffer when the id is looked up.
        if (c->read_until("\"tools\":[")) {
            const auto at = c->received().find("/mcp?session=");
            // The 13 skips the length of "/mcp?session=", and 36 is the length of a UUID in text
            // form. The id stays empty if the opening events do not arrive, which is why callers
            // check its size before they use it.
            if (at != std::string::npos) id = c->received().substr(at + 13, 36);
        }
        return {std::move(c), id};
    }

private:
    TempDir home_;
    std::uint16_t port_;
    std::unique_ptr<Child> child_;
};

// The query is pasted in without JSON escaping, so it must not contain quotes or backslashes. For
// id 5 the message holds "id":5, the number that the answer on the stream is matched by.
std::string tool_call(int id, const std::string& query) {
    return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
           R"(,"method":"tools/call","params":{"name":"veltrin","arguments":{"query":")" + query + R"("}}})";
}

TEST(McpOverHttp, ASessionSeesOpeningEventsThenProgressThenItsAnswer) {
    // The split request is answered with two sub-queries and every other request with a plain
    // answer, so one tool call produces exactly the two progress steps checked below.
    FakeProvider provider([](const RecordedRequest& r) {
        if (r.is_split_request()) return Reply::planner(r, {"甲", "乙"});
        return Reply::answer(r, "晴");
    });
    McpServer server(provider.url(), {{"AI_MAX_QUERY_PLAN", "2"}});
    ASSERT_TRUE(server.wait_ready()) << server.child().stderr_text();
    auto [stream, id] = server.open_session();
    ASSERT_EQ(id.size(), 36U) << stream->received();
    const std::string& raw = stream->received();
    EXPECT_TRUE(raw.starts_with("HTTP/1.1 200 OK\r\n")) << raw;
    EXPECT_NE(raw.find("event: endpoint\ndata: /mcp?session=" + id + "\n\n"), std::string::npos);
    EXPECT_LT(
        raw.find("event: endpoint"),
        raw.find("event: message\ndata: {\"id\":null,\"jsonrpc\":\"2.0\",\"result\":{\"capabilities\""));

    // The POST only acknowledges the call with 202; the result itself travels on the session's
    // stream.
    EXPECT_EQ(status_of(server.port(), post("/mcp?session=" + id, tool_call(5, "北京天气"))),
              "HTTP/1.1 202 Accepted");
    ASSERT_TRUE(stream->read_until(R"("id":5,"result")")) << stream->received();
    const std::string& all = stream->received();
    const auto answer =
        all.find(R"(data: {"jsonrpc":"2.0","id":5,"result":{"content":[{"text":"## 子查询 1 结果)");
    ASSERT_NE(answer, std::string::npos) << all;
    // A missing event gives npos, which is never less than the answer's position, so these three
    // checks prove presence as well as order.
    EXPECT_LT(all.find("event: split_complete\ndata: {\"count\":2,"), answer);
    EXPECT_LT(all.find("event: progress\ndata: {\"completed\":1,"), answer);
    EXPECT_LT(all.find("event: progress\ndata: {\"completed\":2,"), answer);
    // The search starts at the answer, so metadata in an earlier event cannot satisfy it.
    EXPECT_NE(all.find(R"("metadata":{"duration_ms":)", answer), std::string::npos);
    EXPECT_TRUE(server.child().wait_for_stderr(
        "MCP SSE 响应: method=tools/call, status=success, id=Some(Number(5)) ["));
}

TEST(McpOverHttp, AnAnswerWhoseStreamIsGoneIsDroppedWithAWarning) {
    // The gate holds back the provider's answer until the session has ended, which fixes the order
    // of events without sleeping.
    auto gate = std::make_shared<Gate>();
    FakeProvider provider(
        [gate](const RecordedRequest& r) { return Reply::answer(r, "晚到的答案").with_gate(gate); });
    // A short heartbeat interval makes the server notice the closed stream soon.
    McpServer server(provider.url(), {{"AI_HTTP_SSE_HEARTBEAT", "1"}});
    ASSERT_TRUE(server.wait_ready()) << server.child().stderr_text();
    auto [stream, id] = server.open_session();
    ASSERT_EQ(id.size(), 36U);
    EXPECT_EQ(status_of(server.port(), post("/mcp?session=" + id, tool_call(1, "q"))),
              "HTTP/1.1 202 Accepted");
    // The call must have been taken up while the session was alive; closing the stream earlier
    // could get the POST refused instead. The log shows only the first eight characters of the id.
    ASSERT_TRUE(
        server.child().wait_for_stderr("MCP SSE 请求: method=tools/call, session=" + id.substr(0, 8) + "…"));
    stream->close();
    // The next heartbeat finds the stream gone and ends the session.
    ASSERT_TRUE(server.child().wait_for_stderr("MCP SSE 连接关闭 (存活: ~")) << server.child().stderr_text();
    // The 400 shows that the session is gone before the gate opens, so the late answer has no
    // stream left to go to.
    EXPECT_EQ(
        status_of(server.port(), post("/mcp?session=" + id, R"({"jsonrpc":"2.0","id":2,"method":"ping"})")),
        "HTTP/1.1 400 Bad Request");
    gate->open();
    EXPECT_TRUE(server.child().wait_for_stderr("WARN 通过 SSE 推送响应失败: channel closed"))
        << server.child().stderr_text();
}

TEST(McpOverHttp, TheConnectionLimitRefusesTheThirdStreamAndLogsCountChanges) {
    // No search is started here, so the provider address is never needed.
    McpServer server("http://127.0.0.1:9", {{"AI_HTTP_MAX_SSE_CONNECTIONS", "2"}});
    ASSERT_TRUE(server.wait_ready()) << server.child().stderr_text();
    // Both results stay in scope to the end of the test, which keeps their streams open and the
    // limit of 2 used up.
    auto a = server.open_session();
    auto b = server.open_session();
    ASSERT_EQ(b.second.size(), 36U);
    Connection third(server.port());
    // The key goes in the query string this time. It is valid, so the refusal comes from the limit
    // and not from authentication.
    third.send("GET /sse?key=" + KEY + " HTTP/1.1\r\nHost: e2e\r\n\r\n");
    ASSERT_TRUE(third.read_until("\r\n\r\n"));
    EXPECT_TRUE(third.received().starts_with("HTTP/1.1 503 Service Unavailable\r\n")) << third.received();
    EXPECT_NE(third.received().find("Content-Length: 0\r\n"), std::string::npos) << third.received();
    EXPECT_TRUE(server.child().wait_for_stderr("WARN SSE 连接数已达上限"));
    const std::string log = server.child().stderr_text();
    EXPECT_LT(log.find("MCP SSE 连接数变化: 0 -> 1"), log.find("MCP SSE 连接数变化: 1 -> 2"));
}

TEST(McpOverHttp, CtrlCEndsOpenSessionsAndASearchInFlightInBoundedTime) {
    // Stays shut until the process has exited, so the stop cannot succeed just because the search
    // happened to finish.
    auto never = std::make_shared<Gate>();
    FakeProvider provider(
        [never](const RecordedRequest& r) { return Reply::answer(r, "x").with_gate(never); });
    McpServer server(provider.url());
    ASSERT_TRUE(server.wait_ready()) << server.child().stderr_text();
    auto a = server.open_session();
    auto b = server.open_session();
    auto c = server.open_session();
    EXPECT_EQ(status_of(server.port(), post("/mcp?session=" + a.second, tool_call(1, "q"))),
              "HTTP/1.1 202 Accepted");
    // Without this wait the signal could arrive before the tool call had started, and no search
    // would be in flight.
    ASSERT_TRUE(server.child().wait_for_stderr("MCP SSE 请求: method=tools/call"));
    server.child().signal(SIGINT);
    const auto status = server.child().wait(std::chrono::seconds(15));
    ASSERT_TRUE(status.has_value()) << server.child().stderr_text();
    EXPECT_EQ(*status, 0);
    for (auto* stream : {a.first.get(), b.first.get(), c.first.get()})
        EXPECT_FALSE(stream->read_until("\x01never"));
    // Releases the reply still held in the provider before the provider is torn down.
    never->open();
}

// The console's view of a server: a configuration file in its profile, a signed-in cookie, reloads.
class Console {
public:
    // Writes the file at once with the default provider address. A test that searches after a
    // reload must call set_api_url and then write again.
    Console(McpServer& server, std::string model) : server_(server) { write(KEY, std::move(model)); }

    // Writes config.json with `http_api_key` and `model`; the console password stays "admin-pw".
    void write(const std::string& http_api_key, std::string model) {
        const auto folder = server_.home().path() / ".veltrin";
        std::filesystem::create_directories(folder);
        // The temporary stream is closed at the end of this statement, so the file is complete
        // when write returns and a restart may follow directly. Values are inserted without JSON
        // escaping.
        std::ofstream(folder / "config.json")
            << R"({"api_url": ")" << api_url_ << R"(", "api_key": "k", "search_model_id": ")" << model
            << R"(", "http_api_key": ")" << http_api_key
            << R"(", "admin_password": "admin-pw", "max_query_plan": 1})";
    }
    // Changes only what the next write puts into the file.
    void set_api_url(std::string url) { api_url_ = std::move(url); }

    // Must succeed before restart is called, because restart sends the cookie stored here.
    bool sign_in() {
        const std::string body = R"({"key":"admin-pw"})";
        Connection c(server_.port());
        c.send(
            "POST /api/auth/login HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
            "Content-Type: application/json\r\nContent-Length: " +
            std::to_string(body.size()) + "\r\n\r\n" + body);
        if (!c.read_until("\r\n\r\n")) return false;
        const auto at = c.received().find("config_auth=");
        if (at == std::string::npos) return false;
        // Keeps the name and value up to the first semicolon: "config_auth=abc; Path=/" becomes
        // "config_auth=abc", the form a Cookie header takes.
        cookie_ = c.received().substr(at, c.received().find(';', at) - at);
        return true;
    }
    // POST /api/restart; the status line.
    std::string restart() {
        Connection c(server_.port());
        c.send("POST /api/restart HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nCookie: " + cookie_ +
               "\r\nContent-Length: 0\r\n\r\n");
        c.read_until("\r\n\r\n");
        return c.received().substr(0, c.received().find("\r\n"));
    }

private:
    // Held by reference, so the server must outlive the console.
    McpServer& server_;
    std::string api_url_ = "http://127.0.0.1:9";
    std::string cookie_;
};

// For routes that authenticate each request by key, such as /http and /api/search, where no
// session id vouches for the caller.
std::string keyed_post(const std::string& target, const std::string& body) {
    return "POST " + target + " HTTP/1.1\r\nHost: e2e\r\nConnection: close\r\nAuthorization: Bearer " + KEY +
           "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\n\r\n" + body;
}

// Reloads against searches and tool calls of every transport, for a while: once a tool call holding the
// engine met a reload waiting for it and every later keyed request hung. Every request must be answered.
TEST(McpOverHttp, ReloadsAgainstSearchesOfEveryTransportNeverHangAnything) {
    FakeProvider provider([](const RecordedRequest& r) {
        // The delay is longer than the 50 ms pause between reloads, so reloads regularly land
        // while searches are running.
        return Reply::answer(r, "答").with_delay(std::chrono::milliseconds(150));
    });
    McpServer server(provider.url());
    ASSERT_TRUE(server.wait_ready()) << server.child().stderr_text();
    Console console(server, "m");
    console.set_api_url(provider.url());
    // The constructor wrote the default address; without this second write the first reload would
    // point the engine away from the fake provider.
    console.write(KEY, "m");
    ASSERT_TRUE(console.sign_in()) << server.child().stderr_text();
    auto [stream, id] = server.open_session();
    ASSERT_EQ(id.size(), 36U);

    std::atomic<bool> stop{false};
    std::atomic<int> failures{0};
    std::atomic<int> answered{0};
    // Runs on several client threads at once, so it touches only atomics and its own connection.
    // The 20-second limit turns a hang into a counted failure.
    auto expect_answer = [&](const std::string& request, std::string_view status) {
        Connection c(server.port(), std::chrono::seconds(20));
        c.send(request);
        if (!c.read_until("\r\n\r\n") || !c.received().starts_with(status)) {
            ++failures;
        } else {
            ++answered;
        }
    };
    std::vector<std::thread> clients;
    clients.emplace_back([&] {
        for (int i = 0; !stop; ++i) expect_answer(keyed_post("/http", tool_call(i, "q")), "HTTP/1.1 200");
    });
    clients.emplace_back([&] {
        while (!stop) expect_answer(keyed_post("/api/search", R"({"query":"q"})"), "HTTP/1.1 200");
    });
    clients.emplace_back([&] {
        // As a client does: the next call once the answer to the last is on the stream.
        for (int i = 1000; !stop; ++i) {
            expect_answer(post("/mcp?session=" + id, tool_call(i, "q")), "HTTP/1.1 202");
            if (!stream->read_until("\"id\":" + std::to_string(i) + ",\"result\"")) ++failures;
        }
    });
    clients.emplace_back([&] {
        while (!stop) {
            if (console.restart() != "HTTP/1.1 200 OK") ++failures;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));  // pacing, not synchronisation
        }
    });
    std::this_thread::sleep_for(std::chrono::seconds(3));  // how long the mix runs
    stop = true;
    // The flag is checked only between rounds, so joining waits until each client's last request
    // has been answered or counted as failed.
    for (auto& t : clients) t.join();
    EXPECT_EQ(failures.load(), 0) << server.child().stderr_text().substr(0, 4000);
    // Rules out an empty pass in which nothing failed because hardly anything ran.
    EXPECT_GT(answered.load(), 10);
    EXPECT_EQ(
        status_of(server.port(), keyed_post("/http", R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})")),
        "HTTP/1.1 200 OK");
}

// A reload is answered while a search runs, new requests do not wait for that search, and the search ends
// with the settings it started with.
TEST(McpOverHttp, AReloadNeitherWaitsForRunningSearchesNorHoldsUpNewRequests) {
    auto gate = std::make_shared<Gate>();
    FakeProvider provider(
        [gate](const RecordedRequest& r) { return Reply::answer(r, "慢").with_gate(gate); });
    // The environment and the file name different models, so the model in the answer tells which
    // settings the search used.
    McpServer server(provider.url(), {{"AI_SEARCH_MODEL_ID", "model-at-start"}});
    ASSERT_TRUE(server.wait_ready()) << server.child().stderr_text();
    Console console(server, "model-after-reload");
    console.set_api_url(provider.url());
    console.write(KEY, "model-after-reload");
    ASSERT_TRUE(console.sign_in());

    Connection held(server.port(), std::chrono::seconds(20));
    held.send(keyed_post("/http", tool_call(1, "q")));
    // Once the provider has the request, the search is known to be running with the old settings;
    // only then may the reload start.
    ASSERT_TRUE(provider.wait_for_requests(1, std::chrono::seconds(10))) << server.child().stderr_text();
    // The gate is still shut here, so this reload and the tools/list call after it can only be
    // answered if neither waits for the held search.
    EXPECT_EQ(console.restart(), "HTTP/1.1 200 OK");
    EXPECT_EQ(
        status_of(server.port(), keyed_post("/http", R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})")),
        "HTTP/1.1 200 OK");
    gate->open();
    ASSERT_TRUE(held.read_until(R"("model":")")) << held.received();
    EXPECT_NE(held.received().find(R"("model":"model-at-start")"), std::string::npos) << held.received();
}

// A session is opened with the key in force; once a reload makes another key the key, the session ends.
TEST(McpOverHttp, ARotatedKeyEndsTheSessionsOpenedWithTheOldOne) {
    McpServer server("http://127.0.0.1:9");
    ASSERT_TRUE(server.wait_ready()) << server.child().stderr_text();
    Console console(server, "m");
    ASSERT_TRUE(console.sign_in());
    auto [kept_stream, kept] = server.open_session();
    ASSERT_EQ(kept.size(), 36U);
    EXPECT_EQ(console.restart(), "HTTP/1.1 200 OK");  // the same key: the session stays
    EXPECT_EQ(status_of(server.port(),
                        post("/mcp?session=" + kept, R"({"jsonrpc":"2.0","id":1,"method":"initialize"})")),
              "HTTP/1.1 202 Accepted");

    // Writing the file does not rotate the key by itself; the restart that follows puts it in
    // force. The cookie from sign_in still works for that restart.
    console.write("rotated-key", "m");
    EXPECT_EQ(console.restart(), "HTTP/1.1 200 OK");
    // The stream ends: the server closes it.
    EXPECT_FALSE(kept_stream->read_until("\x01never"));
    EXPECT_EQ(status_of(server.port(),
                        post("/mcp?session=" + kept, R"({"jsonrpc":"2.0","id":2,"method":"initialize"})")),
              "HTTP/1.1 400 Bad Request");
    EXPECT_TRUE(server.child().wait_for_stderr("使用旧 key 打开的 MCP SSE 会话"));
}

// Reads resident memory from Linux's /proc. For "VmRSS:   12345 kB", substr(6) drops the label,
// and stol skips the blanks and stops at the unit, giving 12345. Returns -1 when the file or the
// line is missing.
long resident_kib(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
    }
    return -1;
}

// Clients without credentials declare large bodies and send megabytes of them, on every kind of route; the
// server answers from the headers and holds none of it (once, 40 such connections added 394 MB).
TEST(McpOverHttp, ClientsWithoutCredentialsCannotMakeTheServerHoldBodies) {
    McpServer server("http://127.0.0.1:9");
    ASSERT_TRUE(server.wait_ready()) << server.child().stderr_text();
    const long before = resident_kib(server.child().pid());
    ASSERT_GT(before, 0);
    const std::string chunk(1 << 20, 'x');
    const std::vector<std::string> targets = {
        "/api/search", "/http",     "/mcp?session=3f0c1e2d-4b5a-4c6d-8e7f-9a0b1c2d3e4f",
        "/api/config", "/api/test", "/api/auth/login",
        "/nowhere"};
    std::vector<std::unique_ptr<Connection>> clients;
    // Seven targets and 42 clients give six connections per route.
    for (int i = 0; i < 42; ++i) {
        auto c = std::make_unique<Connection>(server.port());
        // Declares 10,000,000 bytes but at most 4 MiB follow, so the body never completes and a
        // server that waited for all of it would never answer.
        c->send("POST " + targets[i % targets.size()] +
                " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: "
                "10000000\r\n\r\n");
        clients.push_back(std::move(c));
    }
    // Each client pushes four megabytes while it can; a server that reads them would hold 160 MB.
    std::vector<std::thread> senders;
    for (auto& c : clients) {
        // One thread per client, so a send that blocks does not hold up the others. The captured
        // references stay valid because the vector is not changed until all threads are joined.
        senders.emplace_back([&c, &chunk] {
            for (int i = 0; i < 4; ++i) {
                if (!c->try_send(chunk)) break;
            }
        });
    }
    for (auto& t : senders) t.join();
    // Measured while all the connections are still open, so bodies held for them would show up.
    const long after = resident_kib(server.child().pid());
    // The bound is 32 MiB, what just eight of the 42 clients could send.
    EXPECT_LT(after - before, 32 * 1024) << "grew from " << before << " KiB to " << after << " KiB";
    for (auto& c : clients) {
        EXPECT_TRUE(c->read_until("\r\n\r\n")) << c->received();
        EXPECT_FALSE(c->received().starts_with("HTTP/1.1 200")) << c->received().substr(0, 100);
    }
}

}  // namespace
}  // namespace veltrin::testing
