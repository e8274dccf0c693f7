#include "http/query_check.h"

#include <fmt/format.h>

#include "util/ascii.h"
#include "util/utf8.h"

namespace veltrin::http {

std::optional<QueryRefusal> check_query_not_empty(std::string_view trimmed) {
    if (!trimmed.empty()) return std::nullopt;
    return QueryRefusal{"空查询", "查询不能为空"};
}

std::optional<QueryRefusal> check_query_content(std::string_view trimmed, std::uint64_t max_length) {
    const std::size_t length = utf8::scalar_count(trimmed);
    if (length > max_length) {
        return QueryRefusal{fmt::format("查询过长: {} 字符", length),
                            fmt::format("查询长度不能超过 {} 字符", max_length)};
    }
    // HTML and URL schemes ignore letter case, so the check does too. Folding ASCII letters only keeps
    // byte offsets and never turns another character into one of these letters.
    const std::string folded = ascii::lower(trimmed);
    if (folded.find("<script>") != std::string::npos || folded.find("javascript:") != std::string::npos) {
        return QueryRefusal{"检测到潜在恶意内容", "查询包含非法字符"};
    }
    return std::nullopt;
}

}  // namespace veltrin::http
