// The connection pool of the curl worker over real sockets: idle connections are closed once they have
// been idle for the pool's max age, also when no further request comes to make libcurl look at them.
// The runtime keeps running in between, as a server's does.

#include "engine/curl_pool.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "engine/connection_budget.h"
#include "engine/search_client.h"
#include "support/fake_provider.h"
#include "support/test_runtime.h"
#include "support/wait_until.h"

namespace veltrin {
namespace {

using testing::FakeProvider;
using testing::Gate;
using testing::RecordedRequest;
using testing::Reply;
using testing::TestRuntime;
using namespace std::chrono_literals;

std::size_t open_descriptors() {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
    return n;
}

asio::awaitable<Result<std::string>> fetch(std::shared_ptr<detail::CurlPool> worker, std::string url) {
    detail::HttpRequest request;
    request.url = std::move(url);
    request.body = "{}";
    request.timeout_ms = 10000;
    auto executor = co_await asio::this_coro::executor;
    auto started = worker->start(std::move(request), executor);
    if (!started) co_return tl::unexpected(started.error());
    std::string body;
    for (;;) {
        detail::TransferEvent event = co_await started->next();
        if (event.kind == detail::TransferEvent::Kind::Data) {
            body += event.data;
            continue;
        }
        if (event.curl_code != 0) co_return tl::unexpected(SearchError::http(event.error, event.curl_code));
        co_return body;
    }
}

asio::awaitable<std::size_t> fan_out(std::shared_ptr<detail::CurlPool> worker, std::string url,
                                     std::size_t n) {
    auto executor = co_await asio::this_coro::executor;
    detail::SubQueryJoin join = detail::sub_query_join(executor, n);
    for (std::size_t i = 0; i < n; ++i) join.spawn(executor, i, fetch(worker, url));
    auto results = co_await join.wait();
    std::size_t ok = 0;
    for (const auto& r : *results) ok += r.has_value() ? 1 : 0;
    co_return ok;
}

// Waits (bounded) until at most `limit` descriptors are open; the count seen last.
std::size_t wait_for_descriptors_at_most(std::size_t limit, std::chrono::milliseconds deadline) {
    std::size_t now = open_descriptors();
    testing::wait_until([&] { return (now = open_descriptors()) <= limit; }, deadline);
    return now;
}

TEST(CurlPool, IdleConnectionsAreClosedAfterTheMaxAgeWithoutFurtherRequests) {
    constexpr std::size_t N = 50;
    // With and without a provider that closes idle connections itself (their sockets sit in CLOSE-WAIT).
    for (const bool provider_closes : {false, true}) {
        // The answers wait until all N requests are in, so the fan-out holds N connections at once.
        auto gate = std::make_shared<Gate>();
        const auto handler = [&gate](const RecordedRequest&) { return Reply::json("ok").with_gate(gate); };
        std::optional<FakeProvider> provider(std::in_place, handler);
        TestRuntime runtime;
        auto worker = detail::CurlPool::create(runtime.context(),
                                               detail::PoolOptions{.idle_max_age = std::chrono::seconds(1)});
        ASSERT_TRUE(worker.has_value());
        const std::size_t baseline = open_descriptors();
        std::size_t fetched = 0;
        std::thread fanning([&] { fetched = runtime.run(fan_out(*worker, provider->url(), N)); });
        EXPECT_TRUE(provider->wait_for_requests(N, 10s));
        gate->open();
        fanning.join();
        EXPECT_EQ(fetched, N);
        if (provider_closes) {
            // Drop every server-side connection: the pooled client sockets only see the end of stream.
            provider.reset();
            provider.emplace(handler);
        }
        EXPECT_GE(open_descriptors(), baseline + N / 2) << "the pool keeps its connections for reuse";
        const std::size_t left = wait_for_descriptors_at_most(baseline + 4, 10s);
        EXPECT_LE(left, baseline + 4) << "provider closes: " << provider_closes;
        // The pool still serves afterwards.
        EXPECT_EQ(runtime.run(fan_out(*worker, provider->url(), 2)), 2U);
        worker->reset();  // before the runtime it runs on
    }
}

// A pool keeps at most its share of the idle connections: transfers beyond it use a connection of their
// own and close it at their end, and the next burst reuses exactly the connections that were kept.
TEST(CurlPool, ConnectionsBeyondThePoolsIdleShareCloseWithTheirTransfers) {
    constexpr std::size_t N = 50;
    constexpr std::size_t POOLS = 100;           // 1000 idle connections over 100 pools:
    constexpr std::size_t SHARE = 1000 / POOLS;  // this one keeps 10
    auto gate = std::make_shared<Gate>();
    std::mutex gate_mutex;
    FakeProvider provider([&](const RecordedRequest&) {
        std::lock_guard lock(gate_mutex);
        return Reply::json("ok").with_gate(gate);
    });
    TestRuntime runtime;
    auto worker = detail::CurlPool::create(
        runtime.context(), detail::PoolOptions{.idle_max_age = std::chrono::seconds(60), .pools = POOLS});
    ASSERT_TRUE(worker.has_value());
    // N transfers all in flight at once: the answers wait until every request has arrived.
    const auto burst = [&](std::size_t requests_before) {
        std::size_t fetched = 0;
        std::thread fanning([&] { fetched = runtime.run(fan_out(*worker, provider.url(), N)); });
        EXPECT_TRUE(provider.wait_for_requests(requests_before + N, 10s));
        gate->open();
        fanning.join();
        EXPECT_EQ(fetched, N);
        std::lock_guard lock(gate_mutex);
        gate = std::make_shared<Gate>();
    };
    const std::size_t baseline = open_descriptors();
    burst(0);
    EXPECT_EQ(provider.max_in_flight(), N);
    // Both ends of each kept connection live in this process.
    const std::size_t left = wait_for_descriptors_at_most(baseline + 2 * SHARE + 4, 10s);
    EXPECT_LE(left, baseline + 2 * SHARE + 4);

    const std::size_t accepted = provider.connections_accepted();
    burst(N);
    EXPECT_EQ(provider.connections_accepted() - accepted, N - SHARE) << "the kept ones are reused";
    worker->reset();
}

// A transfer aborted while it waits for a place of the connection budget ends at once, is never sent, and
// leaves the place to the transfers after it.
TEST(CurlPool, ATransferAbortedWhileWaitingForAPlaceEndsAtOnceAndIsNeverSent) {
    auto gate = std::make_shared<Gate>();
    FakeProvider provider([gate](const RecordedRequest&) { return Reply::json("ok").with_gate(gate); });
    TestRuntime runtime;
    auto pool = detail::CurlPool::create(
        runtime.context(), detail::PoolOptions{.connections = std::make_shared<detail::ConnectionBudget>(1)});
    ASSERT_TRUE(pool.has_value());
    const auto request = [&provider] {
        detail::HttpRequest r;
        r.url = provider.url();
        r.body = "{}";
        r.timeout_ms = 10000;
        return r;
    };
    struct Outcome {
        int aborted_code = -1;
        bool first_ok = false;
        bool third_ok = false;
    };
    const Outcome outcome = runtime.run([&]() -> asio::awaitable<Outcome> {
        Outcome out;
        auto executor = co_await asio::this_coro::executor;
        auto first = (*pool)->start(request(), executor);   // takes the only place and waits at the provider
        auto second = (*pool)->start(request(), executor);  // waits for the place
        if (!first || !second) co_return out;
        second->abort();
        detail::TransferEvent ended = co_await second->next();
        out.aborted_code = ended.kind == detail::TransferEvent::Kind::Done ? ended.curl_code : -2;
        gate->open();
        for (;;) {
            detail::TransferEvent event = co_await first->next();
            if (event.kind == detail::TransferEvent::Kind::Done) {
                out.first_ok = event.curl_code == 0;
                break;
            }
        }
        auto third = fetch(*pool, provider.url());
        out.third_ok = (co_await std::move(third)).has_value();
        co_return out;
    }());
    EXPECT_EQ(outcome.aborted_code, CURLE_ABORTED_BY_CALLBACK);
    EXPECT_TRUE(outcome.first_ok);
    EXPECT_TRUE(outcome.third_ok) << "the place came back";
    EXPECT_EQ(provider.request_count(), 2U) << "the aborted transfer was never sent";
    pool->reset();
}

// With no proxy in the environment the pool tells libcurl so once, instead of libcurl looking on every
// transfer; a proxy named there must still carry the requests.
TEST(CurlPool, AProxyNamedInTheEnvironmentCarriesTheRequests) {
    FakeProvider proxy([](const RecordedRequest&) { return Reply::json("via proxy"); });
    struct ProxyVariable {  // set for the test's length, whatever way it ends
        explicit ProxyVariable(const std::string& value) { ::setenv("http_proxy", value.c_str(), 1); }
        ~ProxyVariable() { ::unsetenv("http_proxy"); }
        ProxyVariable(const ProxyVariable&) = delete;
        ProxyVariable& operator=(const ProxyVariable&) = delete;
    } variable(proxy.url());
    TestRuntime runtime;
    auto worker = detail::CurlPool::create(runtime.context(),
                                           detail::PoolOptions{.idle_max_age = std::chrono::seconds(5)});
    ASSERT_TRUE(worker.has_value());
    // Nothing listens on port 9: only the proxy can answer.
    const std::string target = "http://127.0.0.1:9/v1/chat/completions";
    const auto body = runtime.run(fetch(*worker, target));
    ASSERT_TRUE(body.has_value()) << body.error().message();
    const auto requests = proxy.requests();
    ASSERT_EQ(requests.size(), 1U);
    EXPECT_EQ(requests.front().target, target) << "a proxy receives the absolute URL";
    worker->reset();
}

}  // namespace
}  // namespace veltrin
