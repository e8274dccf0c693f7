// Who may reach the console: the Host rule against DNS rebinding, the local-only sign-in while the password
// is the default access key, and the per-client counting of sign-in attempts. Pure rules, so the client
// addresses of other machines, which a test on loopback cannot have, are covered here.

#include "http/console/console_access.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "http/console/machine_addresses.h"
#include "http/console/sign_in_limiter.h"
#include "unit/engine/engine_test_util.h"

namespace veltrin::http {
namespace {

using testing::LogCapture;

TEST(ConsoleHost, HostValuesAreReducedToTheirHost) {
    const struct {
        std::string header;
        std::optional<std::string> host;
    } cases[] = {
        {"localhost", "localhost"},
        {"localhost:11000", "localhost"},
        {"LocalHost:11000", "localhost"},
        {"localhost.", "localhost"},
        {" example.test:80 ", "example.test"},
        {"host_name.example", "host_name.example"},
        {"127.0.0.1:11000", "127.0.0.1"},
        {"[::1]:11000", "::1"},
        {"[::1]", "::1"},
        {"[::FFFF:127.0.0.1]:80", "::ffff:127.0.0.1"},
        {"[0:0:0:0:0:0:0:1]", "::1"},
        {"example.test:", "example.test"},  // an empty port is allowed in an authority
        // Not a host.
        {"", std::nullopt},
        {":11000", std::nullopt},
        {"::1", std::nullopt},  // IPv6 needs its brackets
        {"[::1", std::nullopt},
        {"[::1]x", std::nullopt},
        {"[localhost]", std::nullopt},
        {"[127.0.0.1]", std::nullopt},
        {"localhost:80a", std::nullopt},
        {"localhost:80:80", std::nullopt},
        {"user@localhost", std::nullopt},
        {"local host", std::nullopt},
        {"localhost/", std::nullopt},
        {"[fe80::1%25eth0]", std::nullopt},
        {".", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(host_of(c.header), c.host) << '"' << c.header << '"';
}

TEST(ConsoleHost, LoopbackAddresses) {
    const struct {
        const char* address;
        bool loopback;
    } cases[] = {
        {"127.0.0.1", true},
        {"127.255.255.254", true},
        {"127.1.2.3", true},
        {"::1", true},
        {"::ffff:127.0.0.1", true},
        {"0:0:0:0:0:0:0:1", true},
        {"128.0.0.1", false},
        {"10.0.0.1", false},
        {"::ffff:10.0.0.1", false},
        {"::2", false},
        {"::127.0.0.1", false},
        {"fe80::1", false},
        {"localhost", false},
        {"127.1", false},
        {"", false},
        {"0x7f.0.0.1", false},
        {"127.0.0.1.example", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_loopback_address(c.address), c.loopback) << c.address;
}

TEST(ConsoleHost, AnAddressHasOneValueWhateverItsSpelling) {
    const struct {
        const char* text;
        std::optional<std::string> value;
    } cases[] = {
        {"127.0.0.1", "127.0.0.1"},
        {"::ffff:127.0.0.1", "127.0.0.1"},
        {"::FFFF:7f00:1", "127.0.0.1"},
        {"0:0:0:0:0:ffff:c633:6404", "198.51.100.4"},
        {"2001:DB8::1", "2001:db8::1"},
        {"::127.0.0.1", "::127.0.0.1"},  // IPv4-compatible, not mapped: another address
        {"::ffff:0:127.0.0.1", "::ffff:0:7f00:1"},
        {"127.0.0.1:80", std::nullopt},
        {"unknown", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(address_value(c.text), c.value) << c.text;
}

TEST(ConsoleHost, OnlyThisMachinesNamesAndTheListedOnesAreAnswered) {
    const ConsoleHosts listed{false, {"console.example.test", "10.9.9.9"}};
    const ConsoleHosts anything{true, {}};
    const ConsoleHosts none{};
    // This machine holds 192.0.2.10 and 2001:db8::10 besides loopback.
    std::vector<std::string> asked;
    const auto machine = [&asked](std::string_view ip) {
        asked.emplace_back(ip);
        return ip == "192.0.2.10" || ip == "2001:db8::10";
    };
    const struct {
        std::optional<std::string> host;
        const ConsoleHosts& hosts;
        HostVerdict verdict;
    } cases[] = {
        {"localhost:11000", none, HostVerdict::Loopback},
        {"LOCALHOST", none, HostVerdict::Loopback},
        {"127.0.0.1:11000", none, HostVerdict::Loopback},
        {"127.8.8.8", none, HostVerdict::Loopback},
        {"[::1]:11000", none, HostVerdict::Loopback},
        {"192.0.2.10:11000", none, HostVerdict::MachineAddress},
        {"[2001:DB8::10]:11000", none, HostVerdict::MachineAddress},
        {"console.example.test:8080", listed, HostVerdict::Listed},
        {"Console.Example.Test.", listed, HostVerdict::Listed},
        {"10.9.9.9", listed, HostVerdict::Listed},
        {"evil.example", anything, HostVerdict::Listed},
        {std::nullopt, anything, HostVerdict::Listed},
        // A rebinding page sends its own name.
        {"evil.example:11000", none, HostVerdict::Refused},
        {"console.example.test", none, HostVerdict::Refused},
        {"evil.example", listed, HostVerdict::Refused},
        {"sub.console.example.test", listed, HostVerdict::Refused},
        {"localhost.evil.example", none, HostVerdict::Refused},
        {"127.0.0.1.evil.example", none, HostVerdict::Refused},
        {"192.0.2.11", none, HostVerdict::Refused},
        {"e2e", none, HostVerdict::Refused},
        {"", none, HostVerdict::Refused},
        {"localhost:x", none, HostVerdict::Refused},
        {std::nullopt, none, HostVerdict::Refused},
    };
    for (const auto& c : cases) {
        std::optional<std::string_view> header;
        if (c.host) header = *c.host;
        EXPECT_EQ(judge_console_host(header, c.hosts, machine), c.verdict) << (c.host ? *c.host : "(none)");
    }
    // The machine's addresses are asked about addresses only, never about names or loopback.
    for (const auto& ip : asked)
        EXPECT_TRUE(ip.find_first_not_of("0123456789abcdef.:") == std::string::npos) << ip;
    EXPECT_EQ(std::count(asked.begin(), asked.end(), "127.0.0.1"), 0);
}

TEST(ConsoleHost, TheOperatorsListIsReadOnceWithItsLogLines) {
    const struct {
        std::optional<std::string> value;
        ConsoleHosts hosts;
        std::vector<std::string> info;
        std::vector<std::string> warn;
    } cases[] = {
        {std::nullopt, {}, {}, {}},
        {"", {}, {}, {}},
        {"console.example.test",
         {false, {"console.example.test"}},
         {R"(配置界面允许的主机名: ["console.example.test"])"},
         {}},
        {" A.example:8080 , b.example.,a.example,, [2001:DB8::1]:80",
         {false, {"a.example", "b.example", "2001:db8::1"}},
         {R"(配置界面允许的主机名: ["a.example", "b.example", "2001:db8::1"])"},
         {}},
        {"ok.example, bad host, x@y",
         {false, {"ok.example"}},
         {R"(配置界面允许的主机名: ["ok.example"])"},
         {R"(AI_CONSOLE_HOSTS 中的 "bad host" 不是主机名，已忽略)",
          R"(AI_CONSOLE_HOSTS 中的 "x@y" 不是主机名，已忽略)"}},
        {"*", {true, {}}, {}, {"AI_CONSOLE_HOSTS 为 *：配置界面接受任何 Host，不再防范 DNS 重绑定"}},
    };
    for (const auto& c : cases) {
        LogCapture capture;
        const ConsoleHosts hosts = decide_console_hosts(c.value);
        const std::string shown = c.value ? *c.value : "(unset)";
        EXPECT_EQ(hosts.any, c.hosts.any) << shown;
        EXPECT_EQ(hosts.names, c.hosts.names) << shown;
        EXPECT_EQ(capture.at("INFO"), c.info) << shown;
        EXPECT_EQ(capture.at("WARN"), c.warn) << shown;
    }
}

// While the password is the default access key, which anyone may know, only this machine may sign in.
TEST(ConsoleSignInRule, TheDefaultPasswordSignsInFromLoopbackOnly) {
    const struct {
        const char* peer;
        bool default_password;
        bool allowed;
    } cases[] = {
        {"127.0.0.1", true, true},         {"127.0.0.2", true, true},  {"::1", true, true},
        {"::ffff:127.0.0.1", true, true},  {"192.0.2.7", true, false}, {"2001:db8::7", true, false},
        {"::ffff:192.0.2.7", true, false}, {"", true, false},          {"192.0.2.7", false, true},
        {"2001:db8::7", false, true},      {"127.0.0.1", false, true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(sign_in_allowed_from(c.peer, c.default_password), c.allowed)
            << c.peer << (c.default_password ? " with the default password" : " with a private password");
    }
}

TEST(ConsoleSignInRule, RefusalsSayWhy) {
    const ConsoleReply host = foreign_host_reply();
    EXPECT_EQ(host.status, 403u);
    EXPECT_EQ(
        host.body,
        R"({"error":"拒绝访问：配置界面只接受以 localhost、本机 IP 地址或 AI_CONSOLE_HOSTS 中列出的主机名访问（防止 DNS 重绑定）"})");
    const ConsoleReply local = local_only_sign_in_reply();
    EXPECT_EQ(local.status, 403u);
    EXPECT_EQ(
        local.body,
        R"({"error":"配置界面仅限本机登录：管理员密码仍是默认访问密钥，请先在配置文件中设置 admin_password"})");
}

TEST(MachineAddresses, AnUnknownAddressListsAgainAtMostOncePerInterval) {
    std::vector<std::string> current{"127.0.0.1", "192.0.2.10"};
    int listings = 0;
    MachineAddresses::Clock::time_point now{};
    MachineAddresses machine(
        [&] {
            ++listings;
            return current;
        },
        [&] { return now; });
    EXPECT_EQ(listings, 1);
    EXPECT_TRUE(machine.holds("192.0.2.10"));
    EXPECT_EQ(listings, 1);

    // An address gained later is found once the interval has passed; in between nobody asks the kernel.
    current.push_back("192.0.2.20");
    EXPECT_FALSE(machine.holds("192.0.2.20"));
    EXPECT_FALSE(machine.holds("198.51.100.1"));
    EXPECT_EQ(listings, 1);
    now += MachineAddresses::REFRESH_INTERVAL;
    EXPECT_TRUE(machine.holds("192.0.2.20"));
    EXPECT_EQ(listings, 2);
    EXPECT_FALSE(machine.holds("198.51.100.1"));
    EXPECT_EQ(listings, 2);
}

TEST(MachineAddresses, TheRealListHoldsLoopback) {
    MachineAddresses machine;
    EXPECT_TRUE(machine.holds("127.0.0.1"));
}

// A clock the test moves by hand.
struct ManualClock {
    SignInLimiter::Clock::time_point now{std::chrono::hours(1)};
    std::function<SignInLimiter::Clock::time_point()> source() {
        return [this] { return now; };
    }
};

TEST(SignInLimiter, ClientsAreCountedTogetherWhereOneClientHasManyAddresses) {
    const struct {
        const char* address;
        std::string key;
    } cases[] = {
        {"127.0.0.1", "loopback"},
        {"127.9.9.9", "loopback"},
        {"::1", "loopback"},
        {"192.0.2.7", "192.0.2.7"},
        {"::ffff:192.0.2.7", "::ffff:192.0.2.7"},
        {"2001:db8:1:2:3:4:5:6", "2001:0db8:0001:0002::/64"},
        {"2001:db8:1:2::ffff", "2001:0db8:0001:0002::/64"},
        {"2001:db8:1:3::1", "2001:0db8:0001:0003::/64"},
    };
    for (const auto& c : cases) EXPECT_EQ(sign_in_client_key(c.address), c.key) << c.address;
}

TEST(SignInLimiter, AClientGetsItsBurstThenOneAttemptPerRefill) {
    ManualClock clock;
    SignInLimiter limiter(clock.source());
    for (std::size_t i = 0; i < SIGN_IN_CLIENT_BURST; ++i)
        EXPECT_TRUE(limiter.admit("192.0.2.7").allowed) << i;
    const auto refused = limiter.admit("192.0.2.7");
    EXPECT_FALSE(refused.allowed);
    EXPECT_EQ(refused.retry_after, SIGN_IN_CLIENT_REFILL);
    // Refused attempts take nothing: waiting out the refill lets exactly one more in.
    EXPECT_FALSE(limiter.admit("192.0.2.7").allowed);
    clock.now += SIGN_IN_CLIENT_REFILL - std::chrono::seconds(1);
    EXPECT_EQ(limiter.admit("192.0.2.7").retry_after, std::chrono::seconds(1));
    clock.now += std::chrono::seconds(1);
    EXPECT_TRUE(limiter.admit("192.0.2.7").allowed);
    EXPECT_FALSE(limiter.admit("192.0.2.7").allowed);
    // Other clients are not affected; another address of the same IPv6 network is the same client.
    EXPECT_TRUE(limiter.admit("192.0.2.8").allowed);
    for (std::size_t i = 0; i < SIGN_IN_CLIENT_BURST; ++i) EXPECT_TRUE(limiter.admit("2001:db8::1").allowed);
    EXPECT_FALSE(limiter.admit("2001:db8::2").allowed);
    // A full refill forgets the client.
    clock.now += SIGN_IN_CLIENT_REFILL * static_cast<int>(SIGN_IN_CLIENT_BURST);
    EXPECT_TRUE(limiter.admit("192.0.2.7").allowed);
    EXPECT_EQ(limiter.tracked_clients(), 1u);
}

TEST(SignInLimiter, ACorrectPasswordGivesItsTokenBack) {
    ManualClock clock;
    SignInLimiter limiter(clock.source());
    // Any number of correct sign-ins in a row: each gives back what it took.
    for (int i = 0; i < 100; ++i) {
        ASSERT_TRUE(limiter.admit("192.0.2.7").allowed) << i;
        limiter.succeeded("192.0.2.7");
    }
    // Failures in between still count.
    for (std::size_t i = 0; i + 1 < SIGN_IN_CLIENT_BURST; ++i)
        ASSERT_TRUE(limiter.admit("192.0.2.7").allowed);
    ASSERT_TRUE(limiter.admit("192.0.2.7").allowed);
    limiter.succeeded("192.0.2.7");
    ASSERT_TRUE(limiter.admit("192.0.2.7").allowed);
    // Once empty, the right password is refused too: the bucket governs attempts, not failures alone.
    EXPECT_FALSE(limiter.admit("192.0.2.7").allowed);
}

// Guessing spread over many remote addresses runs dry on the overall bucket, but the owner at this machine
// can still sign in.
TEST(SignInLimiter, RemoteGuessingNeverLocksOutLoopback) {
    ManualClock clock;
    SignInLimiter limiter(clock.source());
    std::size_t admitted = 0;
    for (int i = 0; i < 1000; ++i) {
        const std::string spread = "203.0." + std::to_string(i / 250) + "." + std::to_string(i % 250);
        if (limiter.admit(spread).allowed) ++admitted;
    }
    EXPECT_EQ(admitted, SIGN_IN_REMOTE_BURST);
    const auto refused = limiter.admit("192.0.2.99");
    EXPECT_FALSE(refused.allowed);
    EXPECT_EQ(refused.retry_after, SIGN_IN_REMOTE_REFILL);
    // Only the admitted clients are tracked: refused ones take no room.
    EXPECT_EQ(limiter.tracked_clients(), SIGN_IN_REMOTE_BURST);
    for (std::size_t i = 0; i < SIGN_IN_CLIENT_BURST; ++i)
        EXPECT_TRUE(limiter.admit("127.0.0.1").allowed) << i;
    EXPECT_FALSE(limiter.admit("::1").allowed);  // all of loopback is one client
    clock.now += SIGN_IN_REMOTE_REFILL;
    EXPECT_TRUE(limiter.admit("192.0.2.99").allowed);
}

}  // namespace
}  // namespace veltrin::http
