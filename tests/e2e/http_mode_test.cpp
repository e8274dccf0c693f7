// http mode through the real binary: the instance guard with real processes, the start-up and shutdown
// lines in order, statuses, headers and event streams over real sockets.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <thread>

#include "support/fake_provider.h"
#include "support/http_server.h"
#include "support/log_lines.h"
#include "support/process.h"
#include "support/raw_connection.h"
#include "support/wait_until.h"
#include "veltrin/build_info.h"

namespace veltrin::testing {
namespace {

const std::string KEY = "e2e-key";

// A TCP listener on `address` at a port the system chose (or the given one); closed with the object.
class Listener {
public:
    explicit Listener(const char* address = "127.0.0.1", std::uint16_t port = 0) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        ::inet_pton(AF_INET, address, &addr.sin_addr);
        socklen_t len = sizeof addr;
        ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) == 0 && ::listen(fd_, 8) == 0;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
    }
    ~Listener() { ::close(fd_); }
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;
    bool ok() const { return ok_; }
    std::uint16_t port() const { return port_; }

private:
    int fd_ = -1;
    bool ok_ = false;
    std::uint16_t port_ = 0;
};

std::uint16_t free_port() {
    Listener probe;
    return probe.port();
}

using Connection = RawConnection;

std::string http_request(const std::string& method, const std::string& target,
                         const std::string& headers = "", const std::string& body = "",
                         const std::string& host = "e2e") {
    std::string out =
        method + " " + target + " HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n" + headers;
    if (method == "POST") out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    return out + "\r\n" + body;
}

// A console request: the console answers only to this machine's names.
std::string console_request(const std::string& method, const std::string& target,
                            const std::string& body = "", const std::string& host = "127.0.0.1") {
    return http_request(method, target, method == "POST" ? "Content-Type: application/json\r\n" : "", body,
                        host);
}

std::string body_of(const std::string& answer) {
    const auto end = answer.find("\r\n\r\n");
    return end == std::string::npos ? std::string() : answer.substr(end + 4);
}

const std::string LOCAL_ONLY =
    "管理员密码仍是默认访问密钥：在配置文件中设置 admin_password 之前，配置界面只接受本机登录";

// The whole answer of one request on its own connection (the server closes it: Connection: close).
std::string fetch(std::uint16_t port, const std::string& bytes) {
    Connection c(port);
    c.send(bytes);
    c.read_until("\x01never");
    return c.received();
}

std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

Env http_env(const TempDir& home, const std::string& api_url = "http://127.0.0.1:9") {
    Env env = configured_env(home, api_url);
    env["AI_HTTP_API_KEY"] = KEY;
    return env;
}

// Every stderr line in order as "LEVEL message" for log lines and as is for the guard's plain lines.
// The session clean-up task's farewell is left out: it runs on another worker once AppState has told it
// to stop, so it lands anywhere after that, or not at all when the process ends first.
std::vector<std::string> stderr_lines(const std::string& err) {
    std::vector<std::string> out;
    for (const std::string& line : split_lines(err)) {
        const auto parsed = parse_log(line);
        if (parsed.lines.size() == 1) {
            if (parsed.lines[0].message == "会话清理任务收到关闭信号，正在退出...") continue;
            out.push_back(parsed.lines[0].level + " " + parsed.lines[0].message);
        } else {
            out.push_back(line);
        }
    }
    return out;
}

using Server = HttpServer;

TEST(HttpMode, StartsServesAndStopsWithEveryLineInOrder) {
    // A hang-up (the terminal closed) is a stop request like SIGTERM, with the same drain and clean-up.
    for (const int sig : {SIGINT, SIGTERM, SIGHUP}) {
        TempDir home;
        const std::uint16_t port = free_port();
        const std::string p = std::to_string(port);
        Server server(http_env(home), port);
        ASSERT_TRUE(server.wait_ready()) << server.child().stderr_text();
        const std::string pid = std::to_string(server.child().pid());
        const auto folder = home.path() / ".veltrin";
        EXPECT_EQ(read_file(folder / "server.pid"), pid + "\n" + p + "\n");
        EXPECT_TRUE(std::filesystem::exists(folder / ("server-" + p + ".lock")));

        const std::string health = fetch(port, http_request("GET", "/health"));
        EXPECT_TRUE(health.starts_with("HTTP/1.1 200 OK\r\n")) << health;
        EXPECT_NE(
            health.find(
                R"({"status":"healthy","service":"veltrin-server","version":"1.3.2","uptime_seconds":)"),
            std::string::npos);

        ASSERT_EQ(server.stop(sig), 0);
        const std::string stop_line = sig == SIGINT    ? "INFO 收到 SIGINT (Ctrl+C)，优雅关闭中..."
                                      : sig == SIGTERM ? "INFO 收到 SIGTERM，优雅关闭中..."
                                                       : "INFO 收到 SIGHUP，优雅关闭中...";
        EXPECT_EQ(
            stderr_lines(server.child().stderr_text()),
            (std::vector<std::string>{
                "INFO 配置文件不存在，从环境变量加载配置",
                "守护进程已启动 (PID: " + pid + ", 端口: " + p + ")", "INFO 启动 HTTP 模式",
                "INFO API URL: http://127.0.0.1:9", "INFO 模型: search-model", "WARN " + LOCAL_ONLY,
                "INFO 未设置 AI_CORS_ORIGINS，仅允许本地访问", "INFO HTTP 服务器监听: http://0.0.0.0:" + p,
                "INFO 配置界面: http://localhost:" + p, "INFO 请求体大小限制: 10 MB", stop_line,
                "INFO 服务器已停止", "INFO AppState 正在清理资源...", "守护进程已停止"}));
        EXPECT_FALSE(std::filesystem::exists(folder / "server.pid"));
        EXPECT_FALSE(std::filesystem::exists(folder / ("server-" + p + ".lock")));
    }
}

// Started to outlive its terminal (nohup ignores SIGHUP for its command), the server keeps ignoring it.
TEST(HttpMode, AHangUpIgnoredFromTheStartStaysIgnored) {
    TempDir home;
    Server server(http_env(home), free_port(), {"/usr/bin/nohup"});
    ASSERT_TRUE(server.wait_ready()) << server.child().stderr_text();
    // Answered, so serving, so the stop signals are being waited for.
    ASSERT_TRUE(fetch(server.port(), http_request("GET", "/health")).starts_with("HTTP/1.1 200"));
    // Had the hang-up not been dropped it would stop the server: sent first, and of two pending signals
    // the lower number (SIGHUP) is delivered first.
    server.child().signal(SIGHUP);
    ASSERT_EQ(server.stop(SIGTERM), 0);
    const std::string err = server.child().stderr_text();
    EXPECT_EQ(err.find("SIGHUP"), std::string::npos) << err;
    const auto info = messages_at(parse_log(err), "INFO");
    EXPECT_EQ(std::count(info.begin(), info.end(), "收到 SIGTERM，优雅关闭中..."), 1) << err;
}

// Out of descriptors, every retry of accept fails (twenty a second): the first failure is logged, then a
// count at most once a second, and the server recovers once connections end.
TEST(HttpMode, FailedAcceptsWhileOutOfDescriptorsAreLoggedOnceThenCounted) {
    TempDir home;
    Server server(http_env(home), free_port(), {"/usr/bin/prlimit", "--nofile=64:64"});
    ASSERT_TRUE(server.wait_ready()) << server.child().stderr_text();
    std::vector<std::unique_ptr<Connection>> clients;
    for (int i = 0; i < 100; ++i) clients.push_back(std::make_unique<Connection>(server.port()));
    ASSERT_TRUE(server.child().wait_for_stderr("HTTP accept failed: ")) << server.child().stderr_text();
    ASSERT_TRUE(server.child().wait_for_stderr(" more times: ")) << server.child().stderr_text();
    std::vector<std::string> failures;
    for (const auto& message : messages_at(parse_log(server.child().stderr_text()), "WARN")) {
        if (message.starts_with("HTTP accept failed")) failures.push_back(message);
    }
    ASSERT_GE(failures.size(), 2U);
    EXPECT_EQ(failures[0], "HTTP accept failed: Too many open files");
    // Held back for a second: with a retry every 50 ms that is several failures in one line.
    const std::string prefix = "HTTP accept failed ";
    const std::string suffix = " more times: Too many open files";
    ASSERT_TRUE(failures[1].starts_with(prefix) && failures[1].ends_with(suffix)) << failures[1];
    const auto count =
        std::stoul(failures[1].substr(prefix.size(), failures[1].size() - prefix.size() - suffix.size()));
    EXPECT_GE(count, 2U) << failures[1];

    clients.clear();
    std::string health;
    for (int attempt = 0; attempt < 100 && !health.starts_with("HTTP/1.1 200"); ++attempt) {
        health = fetch(server.port(), http_request("GET", "/health"));
    }
    EXPECT_TRUE(health.starts_with("HTTP/1.1 200")) << health;
    EXPECT_EQ(server.stop(SIGTERM), 0);
}

TEST(HttpMode, TheDefaultKeyIsWarnedAboutAndNeverShown) {
    TempDir home;
    Env env = http_env(home);
    env.erase("AI_HTTP_API_KEY");
    Server server(env, free_port());
    ASSERT_TRUE(server.wait_ready());
    // The default key works, and shows in no line.
    const std::string answer =
        fetch(server.port(), http_request("POST", "/api/search", "Authorization: plumtop\r\n"));
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 415")) << answer;
    ASSERT_EQ(server.stop(), 0);
    const auto log = parse_log(server.child().stderr_text());
    EXPECT_EQ(messages_at(log, "WARN"),
              (std::vector<std::string>{"正在使用默认 API key，生产环境请设置 AI_HTTP_API_KEY 环境变量",
                                        LOCAL_ONLY}));
    EXPECT_EQ(server.child().stderr_text().find("plumtop"), std::string::npos);
}

// A client may put a key anywhere in a target: after ';', under another name, percent-encoded, in the
// path. The request log shows none of the server's secrets, whichever request carried them.
TEST(HttpMode, SecretsInATargetNeverReachTheLog) {
    TempDir home;
    std::filesystem::create_directories(home.path() / ".veltrin");
    std::ofstream(home.path() / ".veltrin" / "config.json")
        << R"({"api_url": "http://127.0.0.1:9", "api_key": "sk-provider-9", "search_model_id": "m",
               "http_api_key": "http-k3y-7", "admin_password": "adm1n pass"})";
    Env env = http_env(home);
    env["VELTRIN_LOG"] = "debug";
    Server server(env, free_port());
    ASSERT_TRUE(server.wait_ready()) << server.child().stderr_text();
    const std::pair<std::string, std::string> requests[] = {
        {"POST", "/http?a=1;key=http-k3y-7"},           {"POST", "/http?token=%68ttp-k%33y-7"},
        {"GET", "/health?p=adm1n+pass&q=adm1n%20pass"}, {"GET", "/nothing/sk-provider-9"},
        {"GET", "/api/defaults?x=sk-provider-9"},
    };
    for (const auto& [method, target] : requests) {
        const std::string answer = fetch(server.port(), http_request(method, target));
        EXPECT_NE(status_of(answer), 0) << target;
    }
    ASSERT_EQ(server.stop(), 0);
    const std::string err = server.child().stderr_text();
    EXPECT_NE(err.find("请求: POST /http?a=1;key=***"), std::string::npos) << err;
    EXPECT_NE(err.find("请求: GET /nothing/***"), std::string::npos) << err;
    for (const char* secret : {"http-k3y", "k%33y", "adm1n", "sk-provider"})
        EXPECT_EQ(err.find(secret), std::string::npos) << secret << "\n" << err;
}

// The console's password falls back to the default access key, which is public: until a private
// admin_password is set, the console is local-only, and start-up says so.
TEST(HttpMode, TheConsoleIsLocalOnlyUntilAPrivatePasswordIsSet) {
    const std::string fallback = build_info::DEFAULT_ACCESS_KEY;
    const std::string minimal = R"({"api_url": "http://127.0.0.1:9", "api_key": "k", "search_model_id": "m")";
    const struct {
        const char* name;
        std::optional<std::string> file;
        std::vector<std::string> warnings;
        std::string password;
    } cases[] = {
        {"no file", std::nullopt, {LOCAL_ONLY}, fallback},
        {"no admin_password", minimal + "}", {LOCAL_ONLY}, fallback},
        {"empty admin_password",
         minimal + R"(, "admin_password": ""})",
         {"配置文件中的 admin_password 为空，改用默认访问密钥", LOCAL_ONLY},
         fallback},
        {"the default written out",
         minimal + R"(, "admin_password": ")" + fallback + R"("})",
         {LOCAL_ONLY},
         fallback},
        {"private", minimal + R"(, "admin_password": "s3cret"})", {}, "s3cret"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir home;
        if (c.file) {
            std::filesystem::create_directories(home.path() / ".veltrin");
            std::ofstream(home.path() / ".veltrin" / "config.json") << *c.file;
            // Private, as the console writes it: only the password's warnings are counted here.
            std::filesystem::permissions(home.path() / ".veltrin" / "config.json",
                                         std::filesystem::perms(0600));
        }
        Server server(http_env(home), free_port());
        ASSERT_TRUE(server.wait_ready()) << server.child().stderr_text();
        // This client is on loopback: it may sign in with whatever the password is.
        const std::string answer = fetch(
            server.port(), console_request("POST", "/api/auth/login", R"({"key":")" + c.password + R"("})"));
        EXPECT_EQ(status_of(answer), 200) << answer;
        ASSERT_EQ(server.stop(), 0);
        const auto log = parse_log(server.child().stderr_text());
        std::vector<std::string> warnings;
        for (const auto& w : messages_at(log, "WARN")) {
            if (w.find("API key") == std::string::npos) warnings.push_back(w);
        }
        EXPECT_EQ(warnings, c.warnings);
        EXPECT_EQ(server.child().stderr_text().find(fallback), std::string::npos);
    }
}

// A file whose HTTP API key is empty would open the API to every client that sends an empty key: the
// server runs with the default key instead and says so.
TEST(HttpMode, AnEmptyKeyInTheFileDoesNotOpenTheApi) {
    TempDir home;
    std::filesystem::create_directories(home.path() / ".veltrin");
    std::ofstream(home.path() / ".veltrin" / "config.json")
        << R"({"api_url": "http://127.0.0.1:9", "api_key": "k", "search_model_id": "m", "http_api_key": ""})";
    Server server(http_env(home), free_port());
    ASSERT_TRUE(server.wait_ready()) << server.child().stderr_text();
    const std::string json = "Content-Type: application/json\r\n";
    for (const std::string& empty :
         {std::string("Authorization: \r\n"), std::string("Authorization: Bearer \r\n")}) {
        EXPECT_EQ(status_of(fetch(server.port(), http_request("POST", "/api/search", empty + json, "{}"))),
                  401)
            << empty;
    }
    EXPECT_EQ(status_of(fetch(server.port(), http_request("POST", "/http?key=", json, "{}"))), 401);
    const std::string with_default = "Authorization: " + std::string(build_info::DEFAULT_ACCESS_KEY) + "\r\n";
    EXPECT_EQ(status_of(fetch(server.port(), http_request("POST", "/api/search", with_default + json, "{}"))),
              422);
    ASSERT_EQ(server.stop(), 0);
    const auto warnings = messages_at(parse_log(server.child().stderr_text()), "WARN");
    EXPECT_NE(std::find(warnings.begin(), warnings.end(), "配置文件中的 http_api_key 为空，改用默认访问密钥"),
              warnings.end());
}

// The addresses of this machine's interfaces other than loopback.
std::vector<std::string> machine_addresses() {
    std::vector<std::string> out;
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return out;
    for (const ifaddrs* e = list; e != nullptr; e = e->ifa_next) {
        if (e->ifa_addr == nullptr || e->ifa_addr->sa_family != AF_INET) continue;
        char text[INET_ADDRSTRLEN] = {};
        ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(e->ifa_addr)->sin_addr, text, sizeof text);
        if (!std::string_view(text).starts_with("127.")) out.emplace_back(text);
    }
    ::freeifaddrs(list);
    return out;
}

// DNS rebinding: a page of another site whose name now points at this machine sends its own name as Host.
// The console answers only to this machine's names and the operator's list; the API keeps its own rules.
TEST(HttpMode, TheConsoleAnswersOnlyToThisMachinesNamesAndTheListedOnes) {
    TempDir home;
    Env env = http_env(home);
    env["AI_CONSOLE_HOSTS"] = "console.example.test, Other.Example:8080";
    Server server(env, free_port());
    ASSERT_TRUE(server.wait_ready()) << server.child().stderr_text();
    const std::string p = std::to_string(server.port());
    struct Case {
        std::string host;
        int status;
    };
    std::vector<Case> cases = {
        {"localhost:" + p, 200},
        {"LOCALHOST", 200},
        {"127.0.0.1:" + p, 200},
        {"127.3.2.1", 200},
        {"[::1]:" + p, 200},
        {"console.example.test:" + p, 200},
        {"other.example", 200},
        {"e2e", 403},
        {"evil.example:" + p, 403},
        {"localhost.evil.example", 403},
        {"127.0.0.1.evil.example", 403},
        {"sub.console.example.test", 403},
        {"", 403},
    };
    for (const auto& address : machine_addresses()) cases.push_back({address + ":" + p, 200});
    for (const auto& c : cases) {
        for (const std::string& target : {std::string("/login"), std::string("/api/defaults")}) {
            const std::string answer = fetch(server.port(), console_request("GET", target, "", c.host));
            EXPECT_EQ(status_of(answer), c.status) << c.host << " " << target;
            if (c.status == 403) {
                EXPECT_EQ(
                    body_of(answer),
                    R"({"error":"拒绝访问：配置界面只接受以 localhost、本机 IP 地址或 AI_CONSOLE_HOSTS )"
                    R"(中列出的主机名访问（防止 DNS 重绑定）"})");
            }
        }
    }
    // The health check and the API are not console routes.
    EXPECT_EQ(status_of(fetch(server.port(), http_request("GET", "/health", "", "", "evil.example"))), 200);
    EXPECT_EQ(
        status_of(fetch(server.port(), http_request("POST", "/api/search", "Authorization: " + KEY + "\r\n",
                                                    "", "evil.example"))),
        415);
    ASSERT_EQ(server.stop(), 0);
    const auto info = messages_at(parse_log(server.child().stderr_text()), "INFO");
    EXPECT_NE(std::find(info.begin(), info.end(),
                        R"(配置界面允许的主机名: ["console.example.test", "other.example"])"),
              info.end());
}

// Guessing: each client may fail a handful of times, then every attempt from it, the right password
// included, gets 429 with the text of a wrong password until its bucket refills. Other routes are not
// slowed, and the attempts beyond the bucket are answered at once, without the pause of a wrong password.
TEST(HttpMode, FailedSignInsAreLimitedPerClient) {
    TempDir home;
    std::filesystem::create_directories(home.path() / ".veltrin");
    std::ofstream(home.path() / ".veltrin" / "config.json")
        << R"({"api_url": "http://127.0.0.1:9", "api_key": "k", "search_model_id": "m", "admin_password": "pw"})";
    Server server(http_env(home), free_port());
    ASSERT_TRUE(server.wait_ready()) << server.child().stderr_text();

    // All at once, as a guessing tool would send them.
    constexpr int ATTEMPTS = 14;
    std::vector<std::unique_ptr<Connection>> attempts;
    for (int i = 0; i < ATTEMPTS; ++i) {
        attempts.push_back(std::make_unique<Connection>(server.port()));
        attempts.back()->send(
            console_request("POST", "/api/auth/login", R"({"key":"guess-)" + std::to_string(i) + R"("})"));
    }
    std::map<int, int> statuses;
    for (auto& attempt : attempts) {
        attempt->read_until("\x01never");
        const std::string& answer = attempt->received();
        ++statuses[status_of(answer)];
        EXPECT_EQ(body_of(answer), R"({"error":"访问密钥错误"})");
        if (status_of(answer) == 429)
            EXPECT_NE(answer.find("\r\nRetry-After: "), std::string::npos) << answer;
    }
    EXPECT_EQ(statuses, (std::map<int, int>{{401, 10}, {429, ATTEMPTS - 10}}));

    // The bucket is empty: the right password is refused as well, which is what stops the guessing.
    const std::string right =
        fetch(server.port(), console_request("POST", "/api/auth/login", R"({"key":"pw"})"));
    EXPECT_EQ(status_of(right), 429) << right;
    EXPECT_EQ(status_of(fetch(server.port(), http_request("GET", "/health"))), 200);
    EXPECT_EQ(status_of(fetch(server.port(), console_request("GET", "/login"))), 200);
    ASSERT_EQ(server.stop(), 0);
}

TEST(HttpMode, ASecondStartOnTheSamePortEndsQuietlyAndLeavesTheFirstAlone) {
    TempDir home;
    const std::uint16_t port = free_port();
    const std::string p = std::to_string(port);
    Server first(http_env(home), port);
    ASSERT_TRUE(first.wait_ready());
    const auto pid_file = home.path() / ".veltrin" / "server.pid";
    const std::string record = read_file(pid_file);

    const auto second = run_process(server_path(), {"--mode", "http", "--port", p}, http_env(home));
    EXPECT_EQ(second.exit_code, 0) << second.err;
    const auto log = parse_log(second.err);
    EXPECT_EQ(messages_at(log, "INFO"), (std::vector<std::string>{"配置文件不存在，从环境变量加载配置",
                                                                  "检测到其他实例正在运行(端口 " + p + ")"}));
    EXPECT_EQ(messages_at(log, "WARN"),
              std::vector<std::string>{"检测到 HTTP 服务器已在端口 " + p + " 运行,直接退出"});
    EXPECT_TRUE(log.other.empty()) << second.err;  // no "守护进程已停止": nothing of ours was removed

    EXPECT_EQ(read_file(pid_file), record);
    EXPECT_TRUE(std::filesystem::exists(home.path() / ".veltrin" / ("server-" + p + ".lock")));
    EXPECT_TRUE(fetch(port, http_request("GET", "/health")).starts_with("HTTP/1.1 200"));
    EXPECT_EQ(first.stop(), 0);
}

// Whether `address`:`port` answers /health with 200.
bool healthy_at(const std::string& address, std::uint16_t port) {
    Connection c(address, port);
    if (!c.connected()) return false;
    c.send(http_request("GET", "/health"));
    c.read_until("\x01never");
    return status_of(c.received()) == 200;
}

// The listen address narrows who can connect; the guard's trial bind asks about that same address, so a
// listener of another program on loopback does not keep a server for ::1 from starting.
TEST(HttpMode, ListensOnTheChosenAddressOnly) {
    const struct {
        std::vector<std::string> args;
        std::string env;  // AI_HTTP_HOST, empty: unset
        std::string shown;
        std::vector<std::string> reachable;
        std::vector<std::string> unreachable;
    } cases[] = {
        {{"--host", "127.0.0.1"}, "", "127.0.0.1", {"127.0.0.1"}, {"127.0.0.2", "::1"}},
        {{}, "::1", "[::1]", {"::1"}, {"127.0.0.1"}},
        {{"--host", "[::1]"}, "127.0.0.1", "[::1]", {"::1"}, {"127.0.0.1"}},
        {{"--host", "::"}, "", "[::]", {"::1", "127.0.0.1", "127.0.0.2"}, {}},
        {{}, "", "0.0.0.0", {"127.0.0.1", "127.0.0.2"}, {"::1"}},
    };
    for (const auto& c : cases) {
        const std::string label = c.env + " " + (c.args.empty() ? "" : c.args.back());
        TempDir home;
        Env env = http_env(home);
        if (!c.env.empty()) env["AI_HTTP_HOST"] = c.env;
        // Loopback's port is held by another program whenever the server does not listen there.
        const bool loopback_taken =
            std::find(c.unreachable.begin(), c.unreachable.end(), "127.0.0.1") != c.unreachable.end();
        std::optional<Listener> other;
        std::uint16_t port = 0;
        if (loopback_taken) {
            other.emplace();
            port = other->port();
        } else {
            port = free_port();
        }
        const std::string p = std::to_string(port);
        std::vector<std::string> args = http_args(port);
        args.insert(args.end(), c.args.begin(), c.args.end());
        Child server(server_path(), args, env);
        ASSERT_TRUE(server.wait_for_stderr("请求体大小限制")) << label << server.stderr_text();
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!healthy_at(c.reachable.front(), port) && std::chrono::steady_clock::now() < deadline) {
            ASSERT_EQ(server.stderr_text().find("Error: "), std::string::npos)
                << label << server.stderr_text();
            std::this_thread::yield();
        }
        for (const auto& address : c.reachable) EXPECT_TRUE(healthy_at(address, port)) << label << address;
        for (const auto& address : c.unreachable) {
            if (address == "127.0.0.1") continue;  // the other program answers there
            EXPECT_FALSE(Connection(address, port).connected()) << label << address;
        }
        EXPECT_NE(server.stderr_text().find("HTTP 服务器监听: http://" + c.shown + ":" + p),
                  std::string::npos)
            << label << server.stderr_text();

        // A second start with the same address and port finds the first and ends quietly.
        const auto second = run_process(server_path(), args, env);
        EXPECT_EQ(second.exit_code, 0) << label << second.err;
        EXPECT_NE(second.err.find("检测到 HTTP 服务器已在端口 " + p + " 运行,直接退出"), std::string::npos)
            << label << second.err;

        server.signal(SIGINT);
        EXPECT_EQ(server.wait(), 0) << label << server.stderr_text();
    }
}

TEST(HttpMode, GuardRefusalsEndWithTheirErrorAndLeaveNothingBehind) {
    const std::uint16_t port = free_port();
    const std::string p = std::to_string(port);
    const struct {
        std::string pid_file;
        std::string error;
    } cases[] = {
        {"abc\n" + p + "\n", "无效的 PID"},
        {"1\n99999\n", "无效的端口"},
        {"\n\n", "无效的 PID"},
    };
    for (const auto& c : cases) {
        TempDir home;
        std::filesystem::create_directories(home.path() / ".veltrin");
        std::ofstream(home.path() / ".veltrin" / "server.pid") << c.pid_file;
        const auto r = run_process(server_path(), {"--mode", "http", "--port", p}, http_env(home));
        EXPECT_EQ(r.exit_code, 1) << r.err;
        const auto log = parse_log(r.err);
        // The unusable file is cleared so that the next start can succeed.
        EXPECT_EQ(log.other,
                  (std::vector<std::string>{"守护进程已停止", "Error: Config(\"" + c.error + "\")"}));
        EXPECT_TRUE(std::filesystem::is_empty(home.path() / ".veltrin")) << c.pid_file;
    }

    TempDir home;
    Listener other;
    const std::string taken = std::to_string(other.port());
    const auto r = run_process(server_path(), {"--mode", "http", "--port", taken}, http_env(home));
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(parse_log(r.err).other,
              std::vector<std::string>{"Error: Config(\"端口 " + taken + " 已被其他程序占用\")"});
    EXPECT_TRUE(std::filesystem::is_empty(home.path() / ".veltrin"));
}

TEST(HttpMode, AStaleOrOneLinePidFileNeverBlocksAStart) {
    const std::uint16_t port = free_port();
    // A process id that no longer names a process: a child that has ended.
    const pid_t ended = ::fork();
    if (ended == 0) ::_exit(0);
    int status = 0;
    ::waitpid(ended, &status, 0);
    for (const std::string& text :
         {std::to_string(ended) + "\n" + std::to_string(port) + "\n", std::string("42\n")}) {
        TempDir home;
        std::filesystem::create_directories(home.path() / ".veltrin");
        std::ofstream(home.path() / ".veltrin" / "server.pid") << text;
        Server server(http_env(home), port);
        ASSERT_TRUE(server.wait_ready()) << server.child().stderr_text();
        EXPECT_EQ(read_file(home.path() / ".veltrin" / "server.pid"),
                  std::to_string(server.child().pid()) + "\n" + std::to_string(port) + "\n");
        EXPECT_EQ(server.stop(), 0);
    }
}

// A server killed without its clean-up leaves server.pid behind, and its id may then belong to anything.
// The port's lock was free, so no server of ours runs there: the record is stale and the start goes on.
TEST(HttpMode, APidFileNamingAnUnrelatedLiveProcessOnThisPortDoesNotBlockAStart) {
    Child unrelated("/bin/sleep", {"600"}, {});
    TempDir home;
    const std::uint16_t port = free_port();
    const std::string p = std::to_string(port);
    const std::string other = std::to_string(unrelated.pid());
    std::filesystem::create_directories(home.path() / ".veltrin");
    std::ofstream(home.path() / ".veltrin" / "server.pid") << other + "\n" + p + "\n";

    Server server(http_env(home), port);
    ASSERT_TRUE(server.wait_ready()) << server.child().stderr_text();
    const std::string pid = std::to_string(server.child().pid());
    EXPECT_EQ(read_file(home.path() / ".veltrin" / "server.pid"), pid + "\n" + p + "\n");
    EXPECT_TRUE(fetch(port, http_request("GET", "/health")).starts_with("HTTP/1.1 200"));
    ASSERT_EQ(server.stop(), 0);
    const auto lines = stderr_lines(server.child().stderr_text());
    ASSERT_GE(lines.size(), 3U);
    EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 3),
              (std::vector<std::string>{
                  "INFO 配置文件不存在，从环境变量加载配置",
                  "INFO PID 文件中的进程 " + other + " 未持有端口 " + p + " 的实例锁，视为过期记录并删除",
                  "守护进程已启动 (PID: " + pid + ", 端口: " + p + ")"}));
    EXPECT_FALSE(unrelated.wait(std::chrono::milliseconds(0)).has_value())
        << "the other process is untouched";
}

// A save killed between writing its temporary file and renaming it leaves the file in the folder; the
// next start removes it, but never one that a live process may still be writing.
TEST(HttpMode, TemporaryFilesOfKilledSavesAreRemovedAtStart) {
    const pid_t ended = ::fork();
    if (ended == 0) ::_exit(0);
    int status = 0;
    ::waitpid(ended, &status, 0);
    Child writing("/bin/sleep", {"600"}, {});
    TempDir home;
    const auto folder = home.path() / ".veltrin";
    std::filesystem::create_directories(folder);
    const std::string dead = ".config.json." + std::to_string(ended) + ".00000000deadbeef.tmp";
    const std::string live = ".config.json." + std::to_string(writing.pid()) + ".00000000deadbeef.tmp";
    std::ofstream(folder / dead) << R"({"api_url":)";
    std::ofstream(folder / live) << R"({"api_url":)";

    Server server(http_env(home), free_port());
    ASSERT_TRUE(server.wait_ready()) << server.child().stderr_text();
    EXPECT_FALSE(std::filesystem::exists(folder / dead));
    EXPECT_TRUE(std::filesystem::exists(folder / live));
    ASSERT_EQ(server.stop(), 0);
    const auto log = parse_log(server.child().stderr_text());
    const auto info = messages_at(log, "INFO");
    EXPECT_EQ(std::count(info.begin(), info.end(), "已删除残留的临时文件: " + dead), 1);
    EXPECT_EQ(server.child().stderr_text().find(live), std::string::npos);
}

TEST(HttpMode, TwoPortsFromOneProfileEachRemoveOnlyTheirOwnFiles) {
    TempDir home;
    const auto folder = home.path() / ".veltrin";
    const std::uint16_t port_a = free_port();
    Server a(http_env(home), port_a);
    ASSERT_TRUE(a.wait_ready());
    std::uint16_t port_b = free_port();
    while (port_b == port_a) port_b = free_port();
    Server b(http_env(home), port_b);
    ASSERT_TRUE(b.wait_ready());
    const std::string record_b = std::to_string(b.child().pid()) + "\n" + std::to_string(port_b) + "\n";
    EXPECT_EQ(read_file(folder / "server.pid"), record_b);  // the one started last

    ASSERT_EQ(a.stop(), 0);
    EXPECT_EQ(read_file(folder / "server.pid"), record_b);
    EXPECT_FALSE(std::filesystem::exists(folder / ("server-" + std::to_string(port_a) + ".lock")));
    EXPECT_TRUE(std::filesystem::exists(folder / ("server-" + std::to_string(port_b) + ".lock")));
    EXPECT_EQ(a.child().stderr_text().find("守护进程已停止"), std::string::npos);

    ASSERT_EQ(b.stop(), 0);
    EXPECT_TRUE(std::filesystem::is_empty(folder));
    EXPECT_NE(b.child().stderr_text().find("守护进程已停止"), std::string::npos);
}

TEST(HttpMode, APortThatCannotBeBoundAfterTheProbeIsReported) {
    // Taken on another loopback address: the probe on 127.0.0.1 succeeds, the bind on all interfaces fails.
    const std::uint16_t port = free_port();
    Listener other("127.0.0.2", port);
    ASSERT_TRUE(other.ok());
    TempDir home;
    const std::string p = std::to_string(port);
    const auto r = run_process(server_path(), {"--mode", "http", "--port", p}, http_env(home));
    EXPECT_EQ(r.exit_code, 1) << r.err;
    const auto lines = stderr_lines(r.err);
    ASSERT_GE(lines.size(), 4u);
    EXPECT_EQ(
        std::vector<std::string>(lines.end() - 4, lines.end()),
        (std::vector<std::string>{"INFO 请求体大小限制: 10 MB", "INFO AppState 正在清理资源...",
                                  "守护进程已停止", "Error: Config(\"错误: 端口 " + p + " 已被占用\")"}));
    EXPECT_TRUE(std::filesystem::is_empty(home.path() / ".veltrin"));
}

TEST(HttpMode, AStreamCarriesItsEventsAndPingsAndEndsWithTheServer) {
    FakeProvider provider([](const RecordedRequest& r) {
        if (r.is_split_request()) return Reply::planner(r, {"甲", "乙"});
        return Reply::answer(r, "晴");
    });
    TempDir home;
    Env env = http_env(home, provider.url());
    env["AI_MAX_QUERY_PLAN"] = "2";
    env["AI_HTTP_SSE_HEARTBEAT"] = "1";
    Server server(env, free_port());
    ASSERT_TRUE(server.wait_ready());

    Connection stream(server.port());
    stream.send(http_request("POST", "/api/search/stream",
                             "Authorization: Bearer " + KEY + "\r\nContent-Type: application/json\r\n",
                             R"({"query":"北京天气"})"));
    ASSERT_TRUE(stream.read_until("event: complete"));
    const std::string& raw = stream.received();
    EXPECT_TRUE(raw.starts_with("HTTP/1.1 200 OK\r\n"));
    std::vector<std::string> names;
    for (std::size_t at = 0; (at = raw.find("event: ", at)) != std::string::npos; ++at) {
        const std::string name = raw.substr(at + 7, raw.find('\n', at) - at - 7);
        if (name != "ping") names.push_back(name);
    }
    EXPECT_EQ(names, (std::vector<std::string>{"start", "split_complete", "progress", "progress", "result",
                                               "complete"}));
    // One heartbeat later, a ping on the still open stream.
    ASSERT_TRUE(stream.read_until("event: ping", raw.find("event: complete")));

    // The open stream does not hold the server: a stop ends it and the process in bounded time.
    ASSERT_EQ(server.stop(SIGINT), 0);
    EXPECT_FALSE(stream.read_until("\x01never"));  // closed by the server
    const auto lines = stderr_lines(server.child().stderr_text());
    std::vector<std::string> tail(lines.end() - 4, lines.end());
    EXPECT_EQ(tail, (std::vector<std::string>{"INFO 收到 SIGINT (Ctrl+C)，优雅关闭中...", "INFO 服务器已停止",
                                              "INFO AppState 正在清理资源...", "守护进程已停止"}));
}

}  // namespace
}  // namespace veltrin::testing
