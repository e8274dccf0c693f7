// MCP over HTTP and SSE through the real binary, its real engine and the fake provider: what a session
// sees on the wire, what happens to an answer whose stream is gone, the connection limit, and a stop with
// sessions open and a search in flight.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <memory>
#include <string>

#include "support/fake_provider.h"
#include "support/process.h"
#include "support/raw_connection.h"

namespace veltrin::testing {
namespace {

const std::string KEY = "mcp-e2e-key";

std::uint16_t free_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), len), 0);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    return ntohs(addr.sin_port);
}

using Connection = RawConnection;

std::string post(const std::string& target, const std::string& body) {
    return "POST " + target +
           " HTTP/1.1\r\nHost: e2e\r\nConnection: close\r\nContent-Type: application/json\r\n" +
           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

std::string status_of(std::uint16_t port, const std::string& request) {
    Connection c(port);
    c.send(request);
    c.read_until("\r\n\r\n");
    return c.received().substr(0, c.received().find("\r\n"));
}

class McpServer {
public:
    McpServer(const std::string& api_url, const Env& extra = {}) : port_(free_port()) {
        Env env = configured_env(home_, api_url);
        env["AI_HTTP_API_KEY"] = KEY;
        for (const auto& [k, v] : extra) env[k] = v;
        child_ = std::make_unique<Child>(
            server_path(), std::vector<std::string>{"--mode", "http", "--port", std::to_string(port_)}, env);
    }
    bool wait_ready() {
        if (!child_->wait_for_stderr("请求体大小限制")) return false;
        for (int i = 0; i < 1000; ++i) {
            if (Connection(port_).connected()) return true;
            std::this_thread::yield();
        }
        return false;
    }
    std::uint16_t port() const { return port_; }
    Child& child() { return *child_; }

    // GET /sse; returns the stream and the session id read from its endpoint event.
    std::pair<std::unique_ptr<Connection>, std::string> open_session() {
        auto c = std::make_unique<Connection>(port_);
        c->send("GET /sse HTTP/1.1\r\nHost: e2e\r\nAuthorization: Bearer " + KEY + "\r\n\r\n");
        std::string id;
        if (c->read_until("\"tools\":[")) {
            const auto at = c->received().find("/mcp?session=");
            if (at != std::string::npos) id = c->received().substr(at + 13, 36);
        }
        return {std::move(c), id};
    }

private:
    TempDir home_;
    std::uint16_t port_;
    std::unique_ptr<Child> child_;
};

std::string tool_call(int id, const std::string& query) {
    return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
           R"(,"method":"tools/call","params":{"name":"veltrin","arguments":{"query":")" + query + R"("}}})";
}

TEST(McpOverHttp, ASessionSeesOpeningEventsThenProgressThenItsAnswer) {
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

    EXPECT_EQ(status_of(server.port(), post("/mcp?session=" + id, tool_call(5, "北京天气"))),
              "HTTP/1.1 202 Accepted");
    ASSERT_TRUE(stream->read_until(R"("id":5,"result")")) << stream->received();
    const std::string& all = stream->received();
    const auto answer =
        all.find(R"(data: {"jsonrpc":"2.0","id":5,"result":{"content":[{"text":"## 子查询 1 结果)");
    ASSERT_NE(answer, std::string::npos) << all;
    EXPECT_LT(all.find("event: split_complete\ndata: {\"count\":2,"), answer);
    EXPECT_LT(all.find("event: progress\ndata: {\"completed\":1,"), answer);
    EXPECT_LT(all.find("event: progress\ndata: {\"completed\":2,"), answer);
    EXPECT_NE(all.find(R"("metadata":{"duration_ms":)", answer), std::string::npos);
    EXPECT_TRUE(server.child().wait_for_stderr(
        "MCP SSE 响应: method=tools/call, status=success, id=Some(Number(5)) ["));
}

TEST(McpOverHttp, AnAnswerWhoseStreamIsGoneIsDroppedWithAWarning) {
    auto gate = std::make_shared<Gate>();
    FakeProvider provider(
        [gate](const RecordedRequest& r) { return Reply::answer(r, "晚到的答案").with_gate(gate); });
    McpServer server(provider.url(), {{"AI_HTTP_SSE_HEARTBEAT", "1"}});
    ASSERT_TRUE(server.wait_ready()) << server.child().stderr_text();
    auto [stream, id] = server.open_session();
    ASSERT_EQ(id.size(), 36U);
    EXPECT_EQ(status_of(server.port(), post("/mcp?session=" + id, tool_call(1, "q"))),
              "HTTP/1.1 202 Accepted");
    ASSERT_TRUE(server.child().wait_for_stderr("MCP SSE 请求: method=tools/call, session=" + id));
    stream->close();
    // The next heartbeat finds the stream gone and ends the session.
    ASSERT_TRUE(server.child().wait_for_stderr("MCP SSE 连接关闭 (存活: ~")) << server.child().stderr_text();
    EXPECT_EQ(
        status_of(server.port(), post("/mcp?session=" + id, R"({"jsonrpc":"2.0","id":2,"method":"ping"})")),
        "HTTP/1.1 400 Bad Request");
    gate->open();
    EXPECT_TRUE(server.child().wait_for_stderr("WARN 通过 SSE 推送响应失败: channel closed"))
        << server.child().stderr_text();
}

TEST(McpOverHttp, TheConnectionLimitRefusesTheThirdStreamAndLogsCountChanges) {
    McpServer server("http://127.0.0.1:9", {{"AI_HTTP_MAX_SSE_CONNECTIONS", "2"}});
    ASSERT_TRUE(server.wait_ready()) << server.child().stderr_text();
    auto a = server.open_session();
    auto b = server.open_session();
    ASSERT_EQ(b.second.size(), 36U);
    Connection third(server.port());
    third.send("GET /sse?key=" + KEY + " HTTP/1.1\r\nHost: e2e\r\n\r\n");
    ASSERT_TRUE(third.read_until("\r\n\r\n"));
    EXPECT_TRUE(third.received().starts_with("HTTP/1.1 503 Service Unavailable\r\n")) << third.received();
    EXPECT_NE(third.received().find("Content-Length: 0\r\n"), std::string::npos) << third.received();
    EXPECT_TRUE(server.child().wait_for_stderr("WARN SSE 连接数已达上限"));
    const std::string log = server.child().stderr_text();
    EXPECT_LT(log.find("MCP SSE 连接数变化: 0 -> 1"), log.find("MCP SSE 连接数变化: 1 -> 2"));
}

TEST(McpOverHttp, CtrlCEndsOpenSessionsAndASearchInFlightInBoundedTime) {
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
    ASSERT_TRUE(server.child().wait_for_stderr("MCP SSE 请求: method=tools/call"));
    server.child().signal(SIGINT);
    const auto status = server.child().wait(std::chrono::seconds(15));
    ASSERT_TRUE(status.has_value()) << server.child().stderr_text();
    EXPECT_EQ(*status, 0);
    for (auto* stream : {a.first.get(), b.first.get(), c.first.get()})
        EXPECT_FALSE(stream->read_until("\x01never"));
    never->open();
}

}  // namespace
}  // namespace veltrin::testing
