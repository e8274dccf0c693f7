// Sub-queries reach the provider together, whatever kind of server it is: plain HTTP/1.1 with and without
// keep-alive, HTTP/1.1 over TLS and HTTP/2 over TLS, on a fresh pool and on a warm one. The providers hold
// every answer until all sub-queries have arrived, so a client that sends them one after another is seen
// at once (and would wait for the provider's give-up time) instead of being measured.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "engine/search_client.h"
#include "engine_test_util.h"
#include "support/fake_provider.h"
#include "support/process.h"
#include "support/test_runtime.h"

namespace veltrin {
namespace {

using testing::Child;
using testing::FakeProvider;
using testing::Gate;
using testing::RecordedRequest;
using testing::Reply;
using testing::run_blocking;
using testing::TempDir;
using testing::test_config;
using testing::TestRuntime;
using namespace std::chrono_literals;

constexpr std::size_t SUB_QUERIES = 4;

SearchClient fan_out_client(const std::string& url) {
    Config config = test_config(url);
    config.max_query_plan = SUB_QUERIES;
    config.timeout = 30;
    auto client = SearchClient::create(config);
    EXPECT_TRUE(client.has_value());
    return std::move(*client);
}

std::vector<std::string> sub_questions() {
    std::vector<std::string> list;
    for (std::size_t i = 1; i <= SUB_QUERIES; ++i) list.push_back("子问题 " + std::to_string(i));
    return list;
}

// The answers of the result blocks, in order; "" for a failure block.
std::vector<std::string> block_answers(const std::string& text) {
    std::vector<std::string> answers;
    for (std::size_t i = 1; i <= SUB_QUERIES; ++i) {
        const std::string head =
            "## 子查询 " + std::to_string(i) + " 结果\n\n**子问题**: 子问题 " + std::to_string(i) + "\n\n";
        const auto at = text.find(head);
        if (at == std::string::npos) {
            answers.emplace_back();
            continue;
        }
        const auto start = at + head.size();
        answers.push_back(text.substr(start, text.find("\n\n", start) - start));
    }
    return answers;
}

// SUB_QUERIES chat requests started together, as a search starts its sub-queries, but on a pool that has
// not made the planner's request before: nothing is known of the server yet.
asio::awaitable<std::vector<std::string>> concurrent_chats(SearchClient client) {
    auto executor = co_await asio::this_coro::executor;
    detail::SubQueryJoin join = detail::sub_query_join(executor, SUB_QUERIES);
    for (std::size_t i = 0; i < SUB_QUERIES; ++i) {
        join.spawn(executor, i, client.send_chat_request("子问题 " + std::to_string(i + 1), std::nullopt, 0));
    }
    std::optional<std::vector<Result<std::string>>> joined = co_await join.wait();
    std::vector<std::string> answers;
    for (auto& r : *joined) answers.push_back(r ? *r : r.error().display());
    co_return answers;
}

TEST(FanOut, PlainHttpSubQueriesReachTheProviderTogether) {
    for (const bool keep_alive : {true, false}) {
        std::shared_ptr<Gate> gate;
        FakeProvider provider([&](const RecordedRequest& r) {
            Reply reply = r.is_split_request() ? Reply::planner(r, sub_questions())
                                               : Reply::answer(r, "答案").with_gate(gate);
            reply.close = !keep_alive;
            return reply;
        });
        {
            gate = std::make_shared<Gate>();
            const SearchClient fresh = fan_out_client(provider.url());
            std::vector<std::string> answers;
            std::thread chats([&] { answers = run_blocking(concurrent_chats(fresh)); });
            const bool together = provider.wait_for_requests(SUB_QUERIES, 5s);
            gate->open();
            chats.join();
            EXPECT_TRUE(together) << "keep-alive " << keep_alive << ", fresh pool: only "
                                  << provider.request_count() << " requests arrived";
            EXPECT_EQ(answers, std::vector<std::string>(SUB_QUERIES, "答案"));
        }
        const SearchClient client = fan_out_client(provider.url());
        TestRuntime runtime;
        // After the planner's request, then on a pool warm from the first round.
        for (int round = 0; round < 2; ++round) {
            gate = std::make_shared<Gate>();
            const std::size_t expected = provider.request_count() + 1 + SUB_QUERIES;
            Result<std::string> result;
            std::thread search([&] { result = runtime.run(client.search("q")); });
            const bool together = provider.wait_for_requests(expected, 5s);
            gate->open();
            search.join();
            EXPECT_TRUE(together) << "keep-alive " << keep_alive << ", round " << round << ": only "
                                  << provider.request_count() << " of " << expected << " requests arrived";
            ASSERT_TRUE(result.has_value()) << result.error().display();
            EXPECT_EQ(block_answers(*result), std::vector<std::string>(SUB_QUERIES, "答案"));
        }
        if (!keep_alive) EXPECT_EQ(provider.connections_accepted(), SUB_QUERIES + 2 * (1 + SUB_QUERIES));
    }
}

// A certificate authority and a certificate for 127.0.0.1 made for the test run; nothing is kept.
class TestCertificates {
public:
    TestCertificates() {
        const auto run = [this](const std::vector<std::string>& args) {
            auto r = testing::run_process("/usr/bin/openssl", args,
                                          {{"PATH", "/usr/bin:/bin"}, {"HOME", dir_.str()}});
            ASSERT_EQ(r.exit_code, 0) << r.err;
        };
        const std::string d = dir_.str() + "/";
        std::ofstream(d + "ext.cnf") << "subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\n"
                                        "extendedKeyUsage=serverAuth\n";
        run({"req",
             "-x509",
             "-new",
             "-newkey",
             "ec",
             "-pkeyopt",
             "ec_paramgen_curve:prime256v1",
             "-nodes",
             "-keyout",
             d + "ca.key",
             "-out",
             d + "ca.pem",
             "-days",
             "2",
             "-subj",
             "/CN=veltrin test CA",
             "-addext",
             "basicConstraints=critical,CA:TRUE",
             "-addext",
             "keyUsage=critical,keyCertSign"});
        run({"req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
             d + "server.key", "-out", d + "server.csr", "-subj", "/CN=127.0.0.1"});
        run({"x509", "-req", "-in", d + "server.csr", "-CA", d + "ca.pem", "-CAkey", d + "ca.key",
             "-CAcreateserial", "-out", d + "server.pem", "-days", "2", "-extfile", d + "ext.cnf"});
    }
    std::string ca() const { return dir_.str() + "/ca.pem"; }
    std::string cert() const { return dir_.str() + "/server.pem"; }
    std::string key() const { return dir_.str() + "/server.key"; }

private:
    TempDir dir_;
};

std::string node_path() {
    for (const char* candidate : {"/usr/bin/node", "/usr/local/bin/node"}) {
        if (std::filesystem::exists(candidate)) return candidate;
    }
    return "node";
}

// SSL_CERT_FILE names the test authority while alive: the way users behind a private gateway trust it.
class TrustedAuthority {
public:
    explicit TrustedAuthority(const std::string& file) { setenv("SSL_CERT_FILE", file.c_str(), 1); }
    ~TrustedAuthority() { unsetenv("SSL_CERT_FILE"); }
    TrustedAuthority(const TrustedAuthority&) = delete;
    TrustedAuthority& operator=(const TrustedAuthority&) = delete;
};

TEST(FanOut, TlsSubQueriesReachTheProviderTogether) {
    const TestCertificates certificates;
    if (::testing::Test::HasFatalFailure()) return;
    const TrustedAuthority trusted(certificates.ca());
    const std::string script = std::string(VELTRIN_SOURCE_DIR) + "/tests/support/tls_provider.mjs";
    struct {
        const char* protocol;
        // HTTP/2 carries every request of both rounds on the planner's connection (the second one made).
        const char* connections;
    } cases[] = {{"h1", nullptr}, {"h2", "connections=2"}};
    for (const auto& c : cases) {
        Child provider(node_path(),
                       {script, c.protocol, certificates.cert(), certificates.key(),
                        std::to_string(SUB_QUERIES), std::to_string(SUB_QUERIES)},
                       {{"PATH", "/usr/bin:/bin"}});
        const auto port = provider.read_stdout_line();
        ASSERT_TRUE(port.has_value()) << provider.stderr_text();
        const std::string url = "https://127.0.0.1:" + *port;
        for (const auto& answer : run_blocking(concurrent_chats(fan_out_client(url)))) {
            EXPECT_TRUE(answer.starts_with("barrier waiting=4 ")) << c.protocol << ", fresh pool: " << answer;
            // On HTTP/2 the first connection carries all four.
            if (c.connections != nullptr)
                EXPECT_TRUE(answer.ends_with("connections=1")) << c.protocol << ": " << answer;
        }
        const SearchClient client = fan_out_client(url);
        // Both rounds on one runtime, whose connection pool the second round finds warm.
        TestRuntime runtime;
        for (int round = 0; round < 2; ++round) {
            const Result<std::string> result = runtime.run(client.search("q"));
            ASSERT_TRUE(result.has_value()) << c.protocol << ": " << result.error().display();
            for (const auto& answer : block_answers(*result)) {
                EXPECT_TRUE(answer.starts_with("barrier waiting=4 "))
                    << c.protocol << ", round " << round << ": " << answer;
                if (c.connections != nullptr) {
                    EXPECT_TRUE(answer.ends_with(c.connections))
                        << c.protocol << ", round " << round << ": " << answer;
                }
            }
        }
        provider.close_stdin();
        EXPECT_EQ(provider.wait(), 0);
    }
}

}  // namespace
}  // namespace veltrin
