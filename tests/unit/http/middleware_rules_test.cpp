// The pure rules behind the middleware: the CORS decision, the API-key path classes and verdicts, and the
// request-log texts.

#include <gtest/gtest.h>

#include "http/api_key.h"
#include "http/cors_origins.h"
#include "http/request_log.h"
#include "support/log_lines.h"
#include "util/log.h"

namespace veltrin::http {
namespace {

// The log line a case expects. The CORS test compares both fields with a line parsed from stderr,
// so the level there is the text the logger prints. The API-key test maps the level to a
// log::Level instead.
struct Logged {
    std::string level;
    std::string message;
};

// An unset variable and an empty one differ: unset gives the two local origins, while "" gives a
// list holding one empty origin. Otherwise the value is split at commas and each piece is trimmed,
// including tabs and the ideographic space U+3000. Empty and repeated pieces stay in the list; a
// piece with a control character is dropped. With "a\x01,b\x7f" both pieces go, so the list ends
// empty and the line is an ERROR that every cross-origin request is refused.
TEST(CorsOrigins, DecidedFromTheVariableWithOneLogLine) {
    struct Case {
        std::optional<std::string> value;
        bool any;
        std::vector<std::string> origins;
        Logged line;
    } cases[] = {
        {std::nullopt,
         false,
         {"http://localhost", "http://127.0.0.1"},
         {"INFO", "未设置 AI_CORS_ORIGINS，仅允许本地访问"}},
        {"any", true, {}, {"WARN", "CORS 允许所有域名（仅用于开发环境）"}},
        {"ANY", true, {}, {"WARN", "CORS 允许所有域名（仅用于开发环境）"}},
        {"aNy", true, {}, {"WARN", "CORS 允许所有域名（仅用于开发环境）"}},
        // No trimming before the keyword comparison: a one-entry list holding "any".
        {" any", false, {"any"}, {"INFO", R"(CORS 限制域名: ["any"])"}},
        {"", false, {""}, {"INFO", R"(CORS 限制域名: [""])"}},
        {"https://a.example, https://b.example",
         false,
         {"https://a.example", "https://b.example"},
         {"INFO", R"(CORS 限制域名: ["https://a.example", "https://b.example"])"}},
        {"https://a.example,,https://a.example\u3000",
         false,
         {"https://a.example", "", "https://a.example"},
         {"INFO", R"(CORS 限制域名: ["https://a.example", "", "https://a.example"])"}},
        {"\thttps://tab.example\t",
         false,
         {"https://tab.example"},
         {"INFO", R"(CORS 限制域名: ["https://tab.example"])"}},
        {"https://ok.example,bad\x01one",
         false,
         {"https://ok.example"},
         {"INFO", R"(CORS 限制域名: ["https://ok.example"])"}},
        {"a\x01,b\x7f", false, {}, {"ERROR", "CORS 配置为空，拒绝所有跨域请求"}},
        // "*" is no origin; the list means every origin.
        {"https://a.example,*", true, {}, {"WARN", "CORS 允许所有域名（仅用于开发环境）"}},
        {"*", true, {}, {"WARN", "CORS 允许所有域名（仅用于开发环境）"}},
    };
    for (const auto& c : cases) {
        // Debug is the lowest level the rows of this file use, so an additional low-level line
        // would also show up and break the one-line check below.
        log::configure(log::Level::Debug, false);
        ::testing::internal::CaptureStderr();
        const CorsOrigins decided = decide_cors_origins(c.value);
        const auto log = testing::parse_log(::testing::internal::GetCapturedStderr());
        // The quotes tell an empty value from an unset one in a failure message, and make leading
        // blanks or tabs visible.
        const std::string shown = c.value ? '"' + *c.value + '"' : "unset";
        EXPECT_EQ(decided.any, c.any) << shown;
        EXPECT_EQ(decided.origins, c.origins) << shown;
        // ASSERT rather than EXPECT, since the next two checks index lines[0], which must not be
        // read when nothing was logged.
        ASSERT_EQ(log.lines.size(), 1u) << shown;
        EXPECT_EQ(log.lines[0].level, c.line.level) << shown;
        EXPECT_EQ(log.lines[0].message, c.line.message) << shown;
    }
    // The logger settings outlive this test, so the level goes back from Debug to Info for
    // whatever runs next.
    log::configure(log::Level::Info, false);
}

// Prefix entries match plain text, not path segments: "/api/configuration" is exempt because it
// starts with "/api/config". "/static/app.js" is exempt but "/static" is not, so that prefix
// includes its slash. Exact entries tolerate no trailing slash, other letter case or query:
// "/health/", "/HTTP" and "/login?x" all fall to General, which demands a key. The caller
// therefore has to pass the path without its query.
TEST(KeyPathClass, ExemptPathsAreExactOrPlainPrefixes) {
    struct Case {
        const char* path;
        KeyPathClass expected;
    } cases[] = {
        {"/", KeyPathClass::Exempt},
        {"", KeyPathClass::Exempt},
        {"/login", KeyPathClass::Exempt},
        {"/health", KeyPathClass::Exempt},
        {"/favicon.ico", KeyPathClass::Exempt},
        {"/mcp", KeyPathClass::Exempt},
        {"/static/app.js", KeyPathClass::Exempt},
        {"/api/auth/login", KeyPathClass::Exempt},
        {"/api/config", KeyPathClass::Exempt},
        {"/api/configuration", KeyPathClass::Exempt},
        {"/api/testing", KeyPathClass::Exempt},
        {"/api/defaults", KeyPathClass::Exempt},
        {"/api/restart", KeyPathClass::Exempt},
        {"/.well-known/oauth", KeyPathClass::Exempt},
        {"/sse", KeyPathClass::Sse},
        {"/http", KeyPathClass::McpHttp},
        {"/api/search", KeyPathClass::General},
        {"/api/search/stream", KeyPathClass::General},
        {"/static", KeyPathClass::General},
        {"/health/", KeyPathClass::General},
        {"/mcp/", KeyPathClass::General},
        {"/sse/", KeyPathClass::General},
        {"/HTTP", KeyPathClass::General},
        {"/login?x", KeyPathClass::General},
        {"/anything", KeyPathClass::General},
    };
    for (const auto& c : cases) EXPECT_EQ(classify_key_path(c.path), c.expected) << c.path;
}

// A readable header settles the verdict alone: with a wrong key there, a correct key in the query
// does not help. The query counts only for Sse and McpHttp, and only when the header is absent or
// not text. Its first piece named exactly "key" decides, so "key=wrong&key=s3cret" fails and the
// reverse order passes. The value is compared undecoded, hence "s3cr%65t" is a mismatch.
TEST(ApiKeyVerdict, HeaderFirstThenTheFirstKeyPieceOfTheQuery) {
    const std::string key = "s3cret";
    const std::nullopt_t none = std::nullopt;
    struct Case {
        KeyPathClass path_class;
        // No header and an empty header are different cases: nullopt is reported as missing, "" as
        // a mismatch. The prefix "Bearer " is optional, case-sensitive and has exactly one space;
        // "Bearer  s3cret" leaves " s3cret", which is not the key. A tab still counts as text, so
        // "s3cret\t" is a mismatch, whereas \x01 or a non-ASCII byte makes the header count as
        // missing.
        std::optional<std::string_view> header;
        // The raw query without its '?'. Absent and empty end in the same verdict, that neither a
        // header nor a key parameter was given.
        std::optional<std::string_view> query;
        bool pass;
        Logged line;  // level "" = nothing logged
    } cases[] = {
        // General: header only.
        {KeyPathClass::General, "Bearer s3cret", none, true, {"", ""}},
        {KeyPathClass::General, "s3cret", none, true, {"", ""}},
        {KeyPathClass::General, "bearer s3cret", none, false, {"WARN", "认证失败: API key 不匹配"}},
        {KeyPathClass::General, "Bearer  s3cret", none, false, {"WARN", "认证失败: API key 不匹配"}},
        {KeyPathClass::General, "Bearer wrong", none, false, {"WARN", "认证失败: API key 不匹配"}},
        {KeyPathClass::General, "", none, false, {"WARN", "认证失败: API key 不匹配"}},
        {KeyPathClass::General, none, "key=s3cret", false, {"WARN", "认证失败: 缺少 Authorization header"}},
        {KeyPathClass::General, "s3cret\x01", none, false, {"WARN", "认证失败: 缺少 Authorization header"}},
        {KeyPathClass::General,
         "Bearer s3cr\xc3\xa9t",
         none,
         false,
         {"WARN", "认证失败: 缺少 Authorization header"}},
        {KeyPathClass::General, "s3cret\t", none, false, {"WARN", "认证失败: API key 不匹配"}},
        // SSE: header, then the query.
        {KeyPathClass::Sse, "Bearer s3cret", none, true, {"DEBUG", "SSE 认证成功 (Authorization header)"}},
        {KeyPathClass::Sse, "s3cret", "key=wrong", true, {"DEBUG", "SSE 认证成功 (Authorization header)"}},
        {KeyPathClass::Sse,
         "Bearer wrong",
         "key=s3cret",
         false,
         {"WARN", "SSE 认证失败: Authorization header 中的 API key 不匹配"}},
        {KeyPathClass::Sse, none, "foo=1&key=s3cret", true, {"DEBUG", "SSE 认证成功 (query 参数)"}},
        {KeyPathClass::Sse,
         none,
         "key=wrong&key=s3cret",
         false,
         {"WARN", "SSE 认证失败: query 参数中的 API key 不匹配"}},
        {KeyPathClass::Sse, none, "key=s3cret&key=wrong", true, {"DEBUG", "SSE 认证成功 (query 参数)"}},
        {KeyPathClass::Sse,
         none,
         "key=s3cr%65t",
         false,
         {"WARN", "SSE 认证失败: query 参数中的 API key 不匹配"}},
        {KeyPathClass::Sse, none, "key=", false, {"WARN", "SSE 认证失败: query 参数中的 API key 不匹配"}},
        {KeyPathClass::Sse,
         none,
         "apikey=s3cret&Key=s3cret",
         false,
         {"WARN", "SSE 认证失败: 缺少 Authorization header 或 key 参数"}},
        {KeyPathClass::Sse, none, "", false, {"WARN", "SSE 认证失败: 缺少 Authorization header 或 key 参数"}},
        {KeyPathClass::Sse,
         none,
         none,
         false,
         {"WARN", "SSE 认证失败: 缺少 Authorization header 或 key 参数"}},
        // A header that is not text counts as absent: the query decides.
        {KeyPathClass::Sse, "\xff", "key=s3cret", true, {"DEBUG", "SSE 认证成功 (query 参数)"}},
        // MCP HTTP: the same with its own prefix.
        {KeyPathClass::McpHttp,
         "Bearer s3cret",
         none,
         true,
         {"DEBUG", "MCP HTTP 认证成功 (Authorization header)"}},
        {KeyPathClass::McpHttp,
         "x",
         none,
         false,
         {"WARN", "MCP HTTP 认证失败: Authorization header 中的 API key 不匹配"}},
        {KeyPathClass::McpHttp, none, "key=s3cret", true, {"DEBUG", "MCP HTTP 认证成功 (query 参数)"}},
        {KeyPathClass::McpHttp,
         none,
         "key=x",
         false,
         {"WARN", "MCP HTTP 认证失败: query 参数中的 API key 不匹配"}},
        {KeyPathClass::McpHttp,
         none,
         none,
         false,
         {"WARN", "MCP HTTP 认证失败: 缺少 Authorization header 或 key 参数"}},
        // Exempt: nothing checked, nothing logged.
        {KeyPathClass::Exempt, none, none, true, {"", ""}},
        {KeyPathClass::Exempt, "Bearer wrong", none, true, {"", ""}},
    };
    for (const auto& c : cases) {
        // The verdict carries its level and message back as values, so no stderr capture is needed
        // here.
        const KeyVerdict verdict = judge_api_key(c.path_class, c.header, c.query, key);
        const std::string shown = std::string(c.header.value_or("<no header>")) + " ? " +
                                  std::string(c.query.value_or("<no query>"));
        EXPECT_EQ(verdict.pass, c.pass) << shown;
        EXPECT_EQ(verdict.message, c.line.message) << shown;
        // Rows with an empty level skip only the level comparison; the message check above still
        // requires an empty text. Any level other than "DEBUG" is taken as Warn, so a row with a
        // third level would need this mapping extended.
        if (!c.line.level.empty()) {
            EXPECT_EQ(verdict.level, c.line.level == "DEBUG" ? log::Level::Debug : log::Level::Warn) << shown;
        }
    }
}

// Checks results only, not timing. Unequal lengths are tried in both orders, and "abcabc" against
// "abc" catches a comparison that wraps its index around the shorter string: every byte would then
// match, and only the length tells them apart.
TEST(ApiKeyVerdict, ConstantTimeEqualityIsEquality) {
    const struct {
        const char* a;
        const char* b;
        bool equal;
    } cases[] = {{"", "", true},           {"k", "k", true},
                 {"key", "kez", false},    {"key", "ke", false},
                 {"ke", "key", false},     {"", "key", false},
                 {"key", "", false},       {"abcabc", "abc", false},
                 {"abc", "abcabc", false}, {"plumtop", "plumtop", true}};
    for (const auto& c : cases) EXPECT_EQ(constant_time_equal(c.a, c.b), c.equal) << c.a << " / " << c.b;
}

// The method matters as well as the path: GET "/api/config" is quiet while POST is not. "/static/"
// works as a prefix, but "/api/search" does not, so "/api/search/stream" is not quiet.
TEST(RequestLog, QuietPathsByPathAndMethod) {
    const struct {
        const char* method;
        const char* path;
        bool quiet;
    } cases[] = {
        {"GET", "/", true},
        {"GET", "/mcp", true},
        {"POST", "/mcp", true},
        {"GET", "/sse", true},
        {"GET", "/health", true},
        {"GET", "/favicon.ico", true},
        {"GET", "/api/defaults", true},
        {"POST", "/api/search", true},
        {"GET", "/api/config", true},
        {"GET", "/metrics", true},
        {"POST", "/api/config", false},
        {"GET", "/static/app.css", true},
        {"POST", "/api/search/stream", false},
        {"POST", "/http", false},
        {"GET", "/login", false},
        {"GET", "/static", false},
        {"POST", "/api/restart", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(is_quiet_path(c.method, c.path), c.quiet) << c.method << ' ' << c.path;
}

// A request target and how the log line shows it.
struct Redaction {
    // Path plus query, exactly as the client sent it, escapes included.
    const char* target;
    // Whatever is not hidden keeps its original spelling; the decoded form serves for matching
    // only and is not written out.
    const char* shown;
};

// Whatever parameter (or path) a client puts a secret in, and however it encodes it, the line hides it.
TEST(RequestLog, TheConfiguredSecretsNeverReachTheLineInAnyEncoding) {
    // Settings values and the admin password are held as two separate sources: setting one leaves
    // the other in place, and current() gives both as one list.
    LogSecrets secrets;
    // The empty middle value is dropped, as the list below shows; as a search text it would match
    // at every position.
    secrets.set_settings_values({"http-K3y", "", "sk-prov"});
    secrets.set_admin_password("adm in");
    const auto hidden = secrets.current();
    EXPECT_EQ(*hidden, (std::vector<std::string>{"http-K3y", "sk-prov", "adm in"}));
    // Matching runs on decoded text but replaces the encoded stretch: "%68ttp-%4b%33y" reads as
    // "http-K3y" and becomes one "***", while a following "tail" survives. Both '+' and "%20"
    // stand for the space in "adm in". A broken escape stays literal, so "adm%2in" does not match
    // and the '%' after "sk-prov" is kept. Two adjacent hits give six asterisks, and letter case
    // must agree.
    const Redaction cases[] = {
        {"/http?a=1;key=http-K3y", "/http?a=1;key=***"},
        {"/http?token=http-K3y&x=1", "/http?token=***&x=1"},
        {"/sse?x=%68ttp-%4b%33y", "/sse?x=***"},
        {"/sse?x=%68%74%74%70%2D%4B%33%79tail", "/sse?x=***tail"},
        {"/api/search?q=adm+in&r=adm%20in", "/api/search?q=***&r=***"},
        {"/files/sk-prov/x", "/files/***/x"},
        {"/a?p=sk-prov%", "/a?p=***%"},
        {"/a?p=xhttp-K3yhttp-K3y", "/a?p=x******"},
        // Near misses stay as they are.
        {"/a?p=http-k3y&q=sk-pro&r=%6", "/a?p=http-k3y&q=sk-pro&r=%6"},
        {"/a?p=adm%2in", "/a?p=adm%2in"},
    };
    for (const auto& c : cases) EXPECT_EQ(redact_secret_params(c.target, *hidden), c.shown) << c.target;
    // The full log line applies the same hiding, here for a parameter whose name alone would not
    // give it away.
    EXPECT_EQ(request_line("POST", "/http?a=1;x=sk-prov", *hidden), "请求: POST /http?a=1;x=***");

    // A changed password replaces the old one; empty values are never "secrets" that hide everything.
    secrets.set_admin_password("");
    // current() is called afresh, because this checks the state after the password was cleared;
    // the settings values remain.
    EXPECT_EQ(*secrets.current(), (std::vector<std::string>{"http-K3y", "sk-prov"}));
    EXPECT_EQ(redact_secret_params("/a?p=adm+in", *secrets.current()), "/a?p=adm+in");
}

// Without a secrets list, hiding goes by parameter name. The whole name must match after decoding,
// trimming and ignoring case: "+key%20" reads as " key " and counts as "key", while "monkey" and
// "keys" do not. An empty value still shows "***", but a bare "key" without '=' is left alone. A
// session value of five characters appears whole, with no ellipsis.
TEST(RequestLog, KeysInTheQueryNeverReachTheLine) {
    const Redaction cases[] = {
        {"/sse", "/sse"},
        {"/sse?key=s3cret", "/sse?key=***"},
        {"/http?foo=1&key=s3cret&key=other&bar=2", "/http?foo=1&key=***&key=***&bar=2"},
        {"/sse?key=", "/sse?key=***"},
        {"/sse?monkey=1&keys=2", "/sse?monkey=1&keys=2"},
        {"/sse?", "/sse?"},
        {"/a?b=1&&key=x", "/a?b=1&&key=***"},
        // Judged by the decoded name.
        {"/sse?%6Bey=s3cret", "/sse?%6Bey=***"},
        {"/sse?k%65y=s3cret&%6b%65%79=x", "/sse?k%65y=***&%6b%65%79=***"},
        // A live session id is a credential: only its first eight characters are shown.
        {"/mcp?session=0b5f7c1e-5d0e-4e49-9f7a-3b1c2d4e5f60", "/mcp?session=0b5f7c1e…"},
        {"/mcp?sessio%6E=0b5f7c1e-5d0e-4e49-9f7a-3b1c2d4e5f60&x=1", "/mcp?sessio%6E=0b5f7c1e…&x=1"},
        {"/mcp?session=short", "/mcp?session=short"},
        // ';' separates parameters as '&' does, and the name is read in any letter case and spacing.
        {"/http?a=1;key=s3cret", "/http?a=1;key=***"},
        {"/http?a=1;key=s3cret&b=2;session=0b5f7c1e-5d0e", "/http?a=1;key=***&b=2;session=0b5f7c1e…"},
        {"/sse?KEY=s3cret&Key=x", "/sse?KEY=***&Key=***"},
        {"/sse?+key%20=s3cret", "/sse?+key%20=***"},
        {"/sse?a=1;;key", "/sse?a=1;;key"},
    };
    for (const auto& c : cases) EXPECT_EQ(redact_secret_params(c.target), c.shown) << c.target;
    EXPECT_EQ(request_line("GET", "/sse?key=s3cret"), "请求: GET /sse?key=***");
    // "/x?" plus 5000 letters makes 5003 bytes, the number the shortened line reports after its
    // first 256 bytes.
    const std::string long_target = "/x?" + std::string(5000, 'a');
    EXPECT_EQ(request_line("GET", long_target), "请求: GET " + long_target.substr(0, 256) + "…(5003 bytes)");
    // Seconds are printed with two decimals, so 0.004 shows as 0.00 and 1.2345 as 1.23.
    EXPECT_EQ(response_line(200, "OK", 0.004), "响应: 200 OK 0.00s");
    EXPECT_EQ(response_line(404, "Not Found", 1.2345), "响应: 404 Not Found 1.23s");
}

}  // namespace
}  // namespace veltrin::http
