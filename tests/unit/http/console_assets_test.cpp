// The embedded console pages: lookup rules, content types, and that the compiled bytes are the page
// files of the source tree with CR LF line ends.

#include "http/console/console_assets.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

namespace veltrin::http {
namespace {

// Reads a page from the source tree, found through the build's VELTRIN_SOURCE_DIR. Binary mode
// keeps the line ends exactly as stored, which the comparison depends on. A file that cannot be
// opened records a failure and yields an empty text.
std::string source_page(const std::string& name) {
    std::ifstream in(std::string(VELTRIN_SOURCE_DIR) + "/src/http/console/pages/" + name, std::ios::binary);
    EXPECT_TRUE(in.good()) << name;
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string with_crlf(const std::string& text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // The CR of an existing pair is dropped here and written again by the LF step below, so a
        // CR LF pair comes out unchanged instead of gaining a second CR, and LF and CR LF
        // checkouts give the same result. A CR with no LF after it is copied.
        if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
        if (text[i] == '\n') out += '\r';
        out += text[i];
    }
    return out;
}

TEST(ConsoleAssets, EachPageIsItsSourceFileWithCrLfLineEnds) {
    for (const char* name : {"index.html", "login.html", "script.js", "style.css"}) {
        SCOPED_TRACE(name);
        auto asset = find_console_asset(name);
        ASSERT_TRUE(asset.has_value());
        EXPECT_EQ(std::string(*asset), with_crlf(source_page(name)));
        // Every line feed is preceded by a carriage return, and the text is not empty.
        ASSERT_GT(asset->size(), 100u);
        for (std::size_t i = asset->find('\n'); i != std::string_view::npos; i = asset->find('\n', i + 1)) {
            // The i > 0 test comes first so that a line feed at byte 0 fails without reading
            // before the text.
            ASSERT_TRUE(i > 0 && (*asset)[i - 1] == '\r') << "bare line feed at byte " << i;
        }
    }
}

TEST(ConsoleAssets, NamesAreExactAndCaseSensitive) {
    // Near misses of real names: the lookup must not fold case, trim, strip a path or add an
    // extension.
    const char* unknown[] = {"Style.css", "style.CSS", "style.css ", "/style.css",  "pages/style.css",
                             "index",     "",          "..",         "script.js\\", "favicon.ico"};
    for (const char* name : unknown) EXPECT_FALSE(find_console_asset(name).has_value()) << name;
}

TEST(ConsoleAssets, ContentTypeFollowsTheRequestedName) {
    // The type comes from the name's ending alone, in exact case: x.CSS and css fall through to
    // text/plain, and so do HTML names.
    struct {
        const char* name;
        const char* type;
    } cases[] = {
        {"style.css", "text/css"},    {"script.js", "application/javascript"},
        {"index.html", "text/plain"}, {"login.html", "text/plain"},
        {"x.CSS", "text/plain"},      {"css", "text/plain"},
        {"a.json", "text/plain"},     {"missing.js", "application/javascript"},
    };
    for (const auto& c : cases) EXPECT_EQ(static_content_type(c.name), c.type) << c.name;
}

TEST(ConsolePages, AnswersOfThePageRoutes) {
    const auto index = *find_console_asset("index.html");
    const auto login = *find_console_asset("login.html");
    // A missing and an invalid cookie get the same redirect, with no type and no body.
    const PageReply to_login{303, {}, {}, "/login"};
    EXPECT_EQ(index_page(SessionState::NoCookie), to_login);
    EXPECT_EQ(index_page(SessionState::Invalid), to_login);
    EXPECT_EQ(index_page(SessionState::SignedIn),
              (PageReply{200, "text/html; charset=utf-8", index, std::nullopt}));
    EXPECT_EQ(login_page(), (PageReply{200, "text/html; charset=utf-8", login, std::nullopt}));
    EXPECT_EQ(static_file("style.css").content_type, "text/css");
    // The static route sends the index text as text/plain, where index_page sends it as HTML.
    EXPECT_EQ(static_file("index.html"), (PageReply{200, "text/plain", index, std::nullopt}));
    EXPECT_EQ(static_file("Style.css"),
              (PageReply{404, "text/plain; charset=utf-8", "File not found", std::nullopt}));
}

TEST(ConsoleAssets, PagesReferToTheAssetsTheRouteServes) {
    const std::string index(*find_console_asset("index.html"));
    // The version query is matched literally, so raising it in the page means raising it here too.
    EXPECT_NE(index.find(R"(href="/static/style.css?v=1.3.1")"), std::string::npos);
    EXPECT_NE(index.find(R"(src="/static/script.js?v=1.3.1")"), std::string::npos);
    EXPECT_NE(index.find("<title>Veltrin - 配置</title>"), std::string::npos);
    const std::string login(*find_console_asset("login.html"));
    EXPECT_NE(login.find(R"(href="/static/style.css")"), std::string::npos);
    EXPECT_NE(login.find("<title>Veltrin - 登录</title>"), std::string::npos);
}

}  // namespace
}  // namespace veltrin::http
