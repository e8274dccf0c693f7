#include "util/debug_string.h"

#include <gtest/gtest.h>

namespace veltrin {
namespace {

TEST(DebugQuote, EscapesLikeTheDebugFormsOfTheProgram) {
    struct {
        std::string text;
        const char* expected;
    } cases[] = {
        {"配置错误", R"("配置错误")"},
        {R"(a "b" \c)", R"("a \"b\" \\c")"},
        {"tab\tcr\rlf\nnul" + std::string(1, '\0'), R"("tab\tcr\rlf\nnul\0")"},
        {"\x01\x1f\x7f", R"("\u{1}\u{1f}\u{7f}")"},
        // C1 controls are control characters too, though they take two bytes in UTF-8.
        {"x\u0085y\u009f", R"("x\u{85}y\u{9f}")"},
        {"soft\u00adhyphen zero\u200bwidth\u3000ideographic",
         R"("soft\u{ad}hyphen zero\u{200b}width\u{3000}ideographic")"},
        {"é ü 😀", R"("é ü 😀")"},
        // Bytes that are not UTF-8 (a path can hold them) are shown one by one.
        {"/home/\xff\xfe/c\xe4", R"("/home/\xFF\xFE/c\xE4")"},
        // Ideographs next to what is escaped, and one cut short at the end.
        {"子\u3000问\"题\\", R"("子\u{3000}问\"题\\")"},
        {"基准\xe4\xb8", R"("基准\xE4\xB8")"},
        {"\xe9\xbf\xbf\xe9\xbf", "\"\xe9\xbf\xbf\\xE9\\xBF\""},  // U+9FFF, then half of one
    };
    for (const auto& c : cases) EXPECT_EQ(debug_quote(c.text), c.expected) << c.expected;
}

}  // namespace
}  // namespace veltrin
