// GET /metrics through the real binary: what a scraper reads after real searches, refusals and an open
// SSE session, and that Prometheus's own checker accepts the text.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <regex>
#include <string>
#include <thread>

#include "support/fake_provider.h"
#include "support/http_server.h"
#include "support/process.h"
#include "support/raw_connection.h"
#include "support/wait_until.h"

namespace veltrin::testing {
namespace {

const std::string KEY = "metrics-key";

std::string body_of(const std::string& answer) {
    const auto end = answer.find("\r\n\r\n");
    return end == std::string::npos ? std::string() : answer.substr(end + 4);
}

// The value of the sample written exactly as `series` (name and labels), or -1 when there is none.
double sample(const std::string& text, const std::string& series) {
    const std::string needle = "\n" + series + " ";
    const auto at = ("\n" + text).find(needle);
    if (at == std::string::npos) return -1;
    return std::stod(text.substr(at + needle.size() - 1));
}

using Server = HttpServer;

std::string search_body(const std::string& query) { return R"({"query":")" + query + R"("})"; }

TEST(Metrics, CountsWhatTheServerDidInBoundedLabelsAndPassesPromtool) {
    FakeProvider provider([](const RecordedRequest& r) {
        if (r.is_split_request()) return Reply::planner(r, {"first part", "second part", "third part"});
        if (r.user_message().find("broken") != std::string::npos)
            return Reply::status_body(500, R"({"error":{"message":"down"}})", "application/json");
        return Reply::answer(r, "an answer");
    });
    TempDir home;
    Env env = configured_env(home, provider.url());
    env["AI_HTTP_API_KEY"] = KEY;
    env["AI_MAX_QUERY_PLAN"] = "3";
    env["AI_SEARCH_RETRY_COUNT"] = "1";
    const double before_start =
        std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    Server server(env, free_loopback_port());
    ASSERT_TRUE(server.wait_ready()) << server.child().stderr_text();
    const std::uint16_t port = server.port();
    const std::string auth = "Authorization: Bearer " + KEY + "\r\n";

    // Direct searches (a marked sub-question is searched as it stands): one answered, one failing twice.
    EXPECT_EQ(status_of(fetch(port, "POST", "/api/search", auth, search_body("[SUB_QUERY] secret words"))),
              200);
    EXPECT_EQ(status_of(fetch(port, "POST", "/api/search", auth, search_body("[SUB_QUERY] broken"))), 500);
    // A split search: the plan and three sub-questions.
    EXPECT_EQ(status_of(fetch(port, "POST", "/api/search", auth, search_body("split this"))), 200);
    // Refusals and a path without a route.
    EXPECT_EQ(status_of(fetch(port, "GET", "/metrics")), 401);
    EXPECT_EQ(status_of(fetch(port, "GET", "/metrics", "Authorization: Bearer wrong\r\n")), 401);
    EXPECT_EQ(status_of(fetch(port, "GET", "/metrics?key=" + KEY)), 401);
    EXPECT_EQ(status_of(fetch(port, "GET", "/no/such/page-1234", auth)), 404);

    // One SSE session stays open while the metrics are read.
    RawConnection sse(port);
    sse.send("GET /sse HTTP/1.1\r\nHost: 127.0.0.1\r\n" + auth + "\r\n");
    ASSERT_TRUE(sse.read_until("event: endpoint")) << sse.received();
    const auto session_at = sse.received().find("session=");
    const std::string session_id = sse.received().substr(session_at + 8, 36);

    const std::string answer = fetch(port, "GET", "/metrics", auth);
    ASSERT_EQ(status_of(answer), 200) << answer;
    EXPECT_NE(answer.find("Content-Type: text/plain; version=0.0.4; charset=utf-8\r\n"), std::string::npos);
    const std::string text = body_of(answer);

    const struct {
        std::string series;
        double value;
    } expected[] = {
        {R"(veltrin_http_requests_total{route="/api/search",status="2xx"})", 2},
        {R"(veltrin_http_requests_total{route="/api/search",status="5xx"})", 1},
        {R"(veltrin_http_requests_total{route="/metrics",status="4xx"})", 3},
        {R"(veltrin_http_requests_total{route="unmatched",status="4xx"})", 1},
        {R"(veltrin_http_requests_total{route="/sse",status="2xx"})", 1},
        {R"(veltrin_provider_requests_total{outcome="success"})", 5},  // direct, plan, three parts
        {R"(veltrin_provider_requests_total{outcome="retried"})", 1},
        {R"(veltrin_provider_requests_total{outcome="api"})", 1},
        {R"(veltrin_provider_requests_total{outcome="network"})", 0},
        {R"(veltrin_search_duration_seconds_count{mode="direct"})", 2},
        {R"(veltrin_search_duration_seconds_count{mode="split"})", 1},
        {R"(veltrin_search_duration_seconds_bucket{mode="split",le="+Inf"})", 1},
        {"veltrin_sub_queries_total", 3},
        {"veltrin_searches_in_flight", 0},
        {"veltrin_sse_sessions_open", 1},
    };
    for (const auto& e : expected) EXPECT_EQ(sample(text, e.series), e.value) << e.series << "\n" << text;

    const double started = sample(text, "process_start_time_seconds");
    const double now =
        std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    EXPECT_GE(started, before_start - 1);
    EXPECT_LE(started, now);

    // Nothing a client chose becomes a label: no query text, no requested path, no session id.
    for (const std::string& leak : {std::string("secret words"), std::string("page-1234"), session_id})
        EXPECT_EQ(text.find(leak), std::string::npos) << leak;

    // Buckets are cumulative and end at the count.
    std::regex bucket(R"re(veltrin_search_duration_seconds_bucket\{mode="direct",le="[^"]+"\} (\d+))re");
    double previous = 0;
    for (auto it = std::sregex_iterator(text.begin(), text.end(), bucket); it != std::sregex_iterator();
         ++it) {
        const double value = std::stod((*it)[1]);
        EXPECT_GE(value, previous);
        previous = value;
    }
    EXPECT_EQ(previous, 2);

    const ProcessResult checked =
        run_process("/usr/bin/promtool", {"check", "metrics"}, base_env(home), text);
    EXPECT_EQ(checked.exit_code, 0)
        << "promtool (Debian's prometheus package, installed by scripts/bootstrap): " << checked.out
        << checked.err << "\n"
        << text;
}

}  // namespace
}  // namespace veltrin::testing
