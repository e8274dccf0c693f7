// The checks of a REST search query, as pure rules.

#include "http/query_check.h"

#include <gtest/gtest.h>

#include <string>

namespace veltrin::http {
namespace {

TEST(QueryContent, ScriptMarkersAreFoundInAnyLetterCase) {
    const struct {
        std::string query;
        bool refused;
    } cases[] = {
        {"北京天气", false},
        {"a<script>b", true},
        {"<SCRIPT>", true},
        {"<ScRiPt>alert(1)", true},
        {"javascript:x", true},
        {"JavaScript:x", true},
        {"JAVASCRIPT:", true},
        {"用 JavaScript: 写", true},
        // Near misses are ordinary text.
        {"<script", false},
        {"< script>", false},
        {"javascript", false},
        {"java script:", false},
        // Letters outside ASCII are not folded into the markers.
        {"<ſcript>", false},
    };
    for (const auto& c : cases) {
        const auto refusal = check_query_content(c.query, 1000);
        EXPECT_EQ(refusal.has_value(), c.refused) << c.query;
        if (refusal) {
            EXPECT_EQ(refusal->warning, "检测到潜在恶意内容");
            EXPECT_EQ(refusal->message, "查询包含非法字符");
        }
    }
}

}  // namespace
}  // namespace veltrin::http
