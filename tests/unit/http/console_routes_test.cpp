// The console group on a real server on 127.0.0.1: the Host rule in front of every console route, sign-in
// from loopback with the default password, and the configuration file read off the serving loop.

#include "http/console/console_routes.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>

#include "async/blocking_worker.h"
#include "core/default_access_key.h"
#include "http/console/console_access.h"
#include "support/wait_until.h"
#include "unit/core/config_environment.h"
#include "unit/net/net_test_util.h"

namespace veltrin::http {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::Parsed;
using testing::RawClient;

std::string console_request(std::string_view method, std::string_view target, std::string_view host,
                            std::string_view body = {}) {
    std::string out = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\n";
    if (!host.empty()) out += "Host: " + std::string(host) + "\r\n";
    if (method == "POST") {
        out += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
    }
    return out + "\r\n" + std::string(body);
}

class ConsoleRoutes : public veltrin::testing::ConfigEnvironment {
protected:
    void start() {
        console_ = std::make_shared<ConsoleState>();
        // One thread serves every connection, as in production.
        server_.emplace(console_routes(console_), net::ServerOptions{}, 1);
    }
    void TearDown() override {
        // The file worker goes before the server's loop, which it may still be handing a result to.
        if (server_) ASSERT_TRUE(server_->shutdown_and_wait());
        if (console_) console_->files.reset();
        server_.reset();
        ConfigEnvironment::TearDown();
    }
    void write_config(std::string_view text) {
        const fs::path folder = home() / ".veltrin";
        fs::create_directories(folder);
        std::ofstream(folder / "config.json", std::ios::binary) << text;
    }
    Parsed exchange(const std::string& bytes) { return testing::exchange(server_->port(), bytes); }

    std::shared_ptr<ConsoleState> console_;
    std::optional<testing::TestServer> server_;
};

// A page of another site whose name now points at this machine sends that name: every console route,
// pages and assets included, refuses it before anything else runs.
TEST_F(ConsoleRoutes, EveryRouteAnswersOnlyToThisMachinesNames) {
    start();
    const std::string login = R"({"key":"x"})";
    const struct {
        std::string method;
        std::string target;
        std::string body;
        unsigned local_status;
    } routes[] = {
        {"GET", "/", "", 303},
        {"GET", "/login", "", 200},
        {"GET", "/static/style.css", "", 200},
        {"GET", "/api/defaults", "", 200},
        {"GET", "/api/config", "", 401},
        {"POST", "/api/auth/logout", "", 200},
        {"POST", "/api/restart", "", 401},
        {"POST", "/", "", 405},
    };
    const std::string port = std::to_string(server_->port());
    for (const auto& r : routes) {
        SCOPED_TRACE(r.method + " " + r.target);
        for (const std::string& host :
             {"127.0.0.1:" + port, "localhost:" + port, std::string("[::1]:") + port}) {
            EXPECT_EQ(exchange(console_request(r.method, r.target, host, r.body)).status, r.local_status)
                << host;
        }
        for (const std::string& host :
             {std::string("evil.example:") + port, std::string("e2e"), std::string("")}) {
            const Parsed refused = exchange(console_request(r.method, r.target, host, r.body));
            EXPECT_EQ(refused.status, 403u) << host;
            EXPECT_EQ(refused.header("content-type"), "application/json") << host;
            EXPECT_EQ(refused.body, foreign_host_reply().body) << host;
        }
    }
    // A refused sign-in attempt is not even counted.
    EXPECT_EQ(exchange(console_request("POST", "/api/auth/login", "evil.example", login)).status, 403u);
    EXPECT_EQ(console_->sign_ins.tracked_clients(), 0u);
}

// The default password is public, but this client is on loopback: it signs in.
TEST_F(ConsoleRoutes, TheDefaultPasswordSignsInFromLoopback) {
    start();
    const std::string body = R"({"key":")" + std::string(default_access_key()) + R"("})";
    const Parsed signed_in = exchange(console_request("POST", "/api/auth/login", "127.0.0.1", body));
    EXPECT_EQ(signed_in.status, 200u);
    EXPECT_EQ(signed_in.body, R"({"message":"登录成功"})");
    EXPECT_TRUE(signed_in.header("set-cookie"));
}

// Keeps `worker` busy until `opened` is ready (10 s at most); `busy` says when it has started.
asio::awaitable<void> hold(async::BlockingWorker* worker, std::promise<void>* busy,
                           std::shared_future<void> opened) {
    auto pending = worker->run([busy, opened] {
        busy->set_value();
        return opened.wait_for(10s) == std::future_status::ready;
    });
    co_await std::move(pending);
}

// Sign-in reads the configuration file (which may be large); that read must not hold up the loop that
// serves every other connection. Here the file worker is held busy: the sign-in waits for it while other
// requests on the same (single) serving thread are answered.
TEST_F(ConsoleRoutes, ASignInWaitsForTheFileWorkerWhileOtherRequestsAreServed) {
    write_config(
        R"({"api_url": "http://x", "api_key": "k", "search_model_id": "m", "admin_password": "pw"})");
    start();
    std::promise<void> gate;
    std::promise<void> busy;
    auto held = busy.get_future();
    asio::co_spawn(server_->context(), hold(console_->files.get(), &busy, gate.get_future().share()),
                   asio::detached);
    ASSERT_EQ(held.wait_for(10s), std::future_status::ready);

    RawClient signing_in(server_->port());
    signing_in.send(console_request("POST", "/api/auth/login", "127.0.0.1", R"({"key":"pw"})"));
    // The attempt has been counted, so its handler now waits for the password.
    testing::wait_until([&] { return console_->sign_ins.tracked_clients() != 0; });
    ASSERT_EQ(console_->sign_ins.tracked_clients(), 1u);

    const Parsed page = exchange(console_request("GET", "/login", "127.0.0.1"));
    EXPECT_EQ(page.status, 200u);
    EXPECT_EQ(signing_in.available(), 0u);  // still waiting for the worker

    gate.set_value();
    const Parsed signed_in = testing::parse(signing_in.read_response());
    EXPECT_EQ(signed_in.status, 200u);
    EXPECT_EQ(signed_in.body, R"({"message":"登录成功"})");
}

}  // namespace
}  // namespace veltrin::http
