// Console sign-in: the password source, the comparison, sessions bound to the password, the cookies
// and the guard answers.

#include "http/console/sign_in.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "core/default_access_key.h"
#include "unit/core/config_environment.h"

namespace veltrin::http {
namespace {

namespace fs = std::filesystem;

// Every session is opened under the same password, so any difference between tokens has to come
// from the generator and not from the input. Tokens are 64 lower-case hex digits, which is 256
// bits written out.
TEST(SessionTable, TokensAreLongRandomHexAndNeverRepeat) {
    SessionTable sessions;
    std::set<std::string> seen;
    for (int i = 0; i < 200; ++i) {
        const std::string token = sessions.create("same password");
        ASSERT_EQ(token.size(), 64u);
        EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos) << token;
        // set::insert returns false in its second member when the value was already there, so this
        // line is the duplicate check.
        EXPECT_TRUE(seen.insert(token).second) << token;
    }
    // Opening a session does not replace an earlier one with the same password: all 200 live side
    // by side.
    EXPECT_EQ(sessions.size(), 200u);
}

// SessionTable::check takes a function that yields the password, not the password itself. That
// lets the test count reads and shows that the table asks for the current value at each check
// instead of trusting what it stored.
TEST(SessionTable, StatesFollowTheTokenAndTheCurrentPassword) {
    SessionTable sessions;
    const std::string token = sessions.create("old");
    int reads = 0;
    // Builds a reader that returns a fixed value and counts its calls. It holds reads by
    // reference, so it may only be used inside this test body.
    auto password = [&](std::string value) {
        return [&reads, value = std::move(value)] {
            ++reads;
            return value;
        };
    };

    // A missing cookie and an empty one are different states: nullopt gives NoCookie, while an
    // empty string is treated like any token that was never issued.
    EXPECT_EQ(sessions.check(std::nullopt, password("old")), SessionState::NoCookie);
    EXPECT_EQ(sessions.check("", password("old")), SessionState::Invalid);
    EXPECT_EQ(sessions.check("not-issued", password("old")), SessionState::Invalid);
    // The password is only read for a token that exists.
    EXPECT_EQ(reads, 0);
    EXPECT_EQ(sessions.check(token, password("old")), SessionState::SignedIn);
    EXPECT_EQ(reads, 1);

    // A changed password ends the session for good, even if the password is later set back.
    EXPECT_EQ(sessions.check(token, password("new")), SessionState::Invalid);
    // The check with "new" has already erased the session, so the matching password finds nothing
    // to compare with. The size of 0 below confirms the erasure.
    EXPECT_EQ(sessions.check(token, password("old")), SessionState::Invalid);
    EXPECT_EQ(sessions.size(), 0u);
}

// Covers the two other ways a session ends: explicit removal, which must leave the neighbouring
// session alone, and running out of lifetime.
TEST(SessionTable, RemovedAndExpiredTokensAreInvalid) {
    SessionTable sessions;
    const std::string kept = sessions.create("p");
    const std::string removed = sessions.create("p");
    sessions.remove(removed);
    // Removing a token that was never issued is a no-op; the kept session still signs in below.
    sessions.remove("never issued");
    auto current = [] { return std::string("p"); };
    EXPECT_EQ(sessions.check(removed, current), SessionState::Invalid);
    EXPECT_EQ(sessions.check(kept, current), SessionState::SignedIn);

    // With a lifetime of zero a session has expired as soon as it exists. The check right after
    // creation must already see that, even if the clock has not moved on in between.
    SessionTable expiring(SessionTable::Clock::duration::zero());
    const std::string old = expiring.create("p");
    EXPECT_EQ(expiring.check(old, current), SessionState::Invalid);
    // Expired sessions are forgotten, both when checked and when a new one is issued.
    expiring.create("p");
    // The table was emptied by the check above, the first create made one entry, and this one
    // drops that expired entry before adding its own. The newest session is not swept by its own
    // creation, hence a size of 1 and not 0.
    expiring.create("p");
    EXPECT_EQ(expiring.size(), 1u);
}

// The guard returns a reply to send instead of the protected answer, and nullopt when the call may
// go ahead. Both refusals are 401; only the text tells a missing cookie from a dead session.
TEST(ConsoleGuard, AnswersOfTheProtectedCalls) {
    EXPECT_EQ(api_guard(SessionState::NoCookie), error_reply(401, "未登录"));
    EXPECT_EQ(api_guard(SessionState::Invalid), error_reply(401, "未登录或登录已过期"));
    EXPECT_EQ(api_guard(SessionState::SignedIn), std::nullopt);
    EXPECT_EQ(error_reply(401, "未登录").body, R"({"error":"未登录"})");
    EXPECT_EQ(message_reply("登录成功").body, R"({"message":"登录成功"})");
}

TEST(ConsoleCookies, SessionCookieAndItsRemoval) {
    // Max-Age counts seconds: 2592000 is 30 days of 86400.
    EXPECT_EQ(session_cookie("abc"), "config_auth=abc; Path=/; Max-Age=2592000; HttpOnly; SameSite=Strict");
    // A browser replaces a cookie only when name and path match, so the removal repeats both.
    // Max-Age=0 ends it at once, and the Expires date in the past does the same for clients that
    // only know that attribute.
    EXPECT_EQ(expired_session_cookie(),
              "config_auth=; Path=/; Max-Age=0; Expires=Thu, 01 Jan 1970 00:00:00 GMT; HttpOnly; "
              "SameSite=Strict");
}

class ConsoleSignIn : public veltrin::testing::ConfigEnvironment {
protected:
    // The stream is a temporary that closes at the end of the statement, so the text is on disk
    // when the function returns. Binary mode keeps the bytes exactly as given.
    void write_config(std::string_view text) {
        const fs::path folder = home() / ".veltrin";
        fs::create_directories(folder);
        std::ofstream(folder / "config.json", std::ios::binary) << text;
    }
    // Takes the text between the first "=" and the first ";". For "config_auth=abc; Path=/" the
    // start is 12 and the ";" is at 15, which leaves the three characters "abc".
    static std::string token_of(const ConsoleReply& reply) {
        EXPECT_TRUE(reply.set_cookie.has_value());
        const std::string& cookie = *reply.set_cookie;
        const auto start = cookie.find('=') + 1;
        return cookie.substr(start, cookie.find(';') - start);
    }

    SessionTable sessions_;
};

// Any file that cannot be used as a whole falls back to the default key, even when its
// admin_password is fine: the case with a timeout of 0 does not yield "s3cret".
TEST_F(ConsoleSignIn, PasswordComesFromTheFileOrTheDefaultAccessKey) {
    const std::string fallback(default_access_key());
    // Left without its closing brace on purpose, so each case can append further members and then
    // close the object.
    const std::string minimal = R"({"api_url": "http://x", "api_key": "k", "search_model_id": "m")";
    struct {
        const char* what;
        std::optional<std::string> file;
        std::string password;
    } cases[] = {
        {"no file", std::nullopt, fallback},
        {"admin_password set", minimal + R"(, "admin_password": "s3cret"})", "s3cret"},
        {"admin_password missing", minimal + "}", fallback},
        // An empty password would let in anyone who sends an empty key.
        {"admin_password empty", minimal + R"(, "admin_password": ""})", fallback},
        {"not JSON", std::string("{"), fallback},
        {"refused by the file checks", minimal + R"(, "timeout": 0, "admin_password": "s3cret"})", fallback},
        {"required key missing", std::string(R"({"admin_password": "s3cret"})"), fallback},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case starts without the folder, so it cannot see a file written by the case before
        // it.
        fs::remove_all(home() / ".veltrin");
        if (c.file) write_config(*c.file);
        EXPECT_EQ(current_admin_password(), c.password);
        EXPECT_TRUE(verify_admin_password(c.password));
        EXPECT_FALSE(verify_admin_password(c.password + " "));
        // The default key opens the console only while it is the current password. Once the file
        // sets "s3cret", it must be refused.
        EXPECT_EQ(verify_admin_password(fallback), c.password == fallback);
    }
}

TEST_F(ConsoleSignIn, LoginIssuesACookieOnlyForTheRightKey) {
    write_config(
        R"({"api_url": "http://x", "api_key": "k", "search_model_id": "m", "admin_password": "pw"})");
    const std::string fallback(default_access_key());
    // Near misses of "pw": nothing, a trailing space, other case and a prefix. The default key is
    // in the list because a configured password replaces it rather than adding to it.
    for (const std::string& wrong :
         {std::string(), std::string("pw "), std::string("PW"), std::string("p"), fallback}) {
        EXPECT_EQ(login(sessions_, LoginRequest{wrong}), error_reply(401, "访问密钥错误")) << wrong;
    }
    EXPECT_EQ(sessions_.size(), 0u);

    const ConsoleReply ok = login(sessions_, LoginRequest{"pw"});
    EXPECT_EQ(ok.status, 200u);
    EXPECT_EQ(ok.body, R"({"message":"登录成功"})");
    const std::string token = token_of(ok);
    // Rebuilding the cookie from the extracted token must give the whole header value again, which
    // checks the attributes as well as the token.
    EXPECT_EQ(*ok.set_cookie, session_cookie(token));
    EXPECT_EQ(console_session_state(sessions_, token), SessionState::SignedIn);
}

// No file exists at first, so the default key is the password. Writing one changes the password
// under a running SessionTable, and the next state check must notice without any call that tells
// the table.
TEST_F(ConsoleSignIn, ChangingThePasswordSignsEveryoneOut) {
    const std::string token = token_of(login(sessions_, LoginRequest{std::string(default_access_key())}));
    EXPECT_EQ(console_session_state(sessions_, token), SessionState::SignedIn);
    write_config(
        R"({"api_url": "http://x", "api_key": "k", "search_model_id": "m", "admin_password": "new"})");
    EXPECT_EQ(console_session_state(sessions_, token), SessionState::Invalid);
    // Signing in again with the new password works; the old token stays dead.
    const std::string fresh = token_of(login(sessions_, LoginRequest{"new"}));
    EXPECT_EQ(console_session_state(sessions_, fresh), SessionState::SignedIn);
    EXPECT_EQ(console_session_state(sessions_, token), SessionState::Invalid);
}

TEST_F(ConsoleSignIn, LogoutForgetsTheSessionAndNeverFails) {
    const std::string token = token_of(login(sessions_, LoginRequest{std::string(default_access_key())}));
    // One reply for a live, a missing and an unknown token: the caller cannot tell whether a
    // session existed, and the cookie is cleared in each case.
    const ConsoleReply expected{200, R"({"message":"已退出登录"})", expired_session_cookie()};
    EXPECT_EQ(logout(sessions_, token), expected);
    EXPECT_EQ(console_session_state(sessions_, token), SessionState::Invalid);
    EXPECT_EQ(logout(sessions_, std::nullopt), expected);
    EXPECT_EQ(logout(sessions_, "unknown"), expected);
}

}  // namespace
}  // namespace veltrin::http
