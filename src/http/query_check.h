#pragma once

// The checks every REST search query passes, in order, before any search starts.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace veltrin::http {

struct QueryRefusal {
    std::string warning;  // the WARN line
    std::string message;  // the INVALID_REQUEST message
};

// `trimmed` is the query with Unicode white space removed at both ends.
// Empty: "空查询" / "查询不能为空".
std::optional<QueryRefusal> check_query_not_empty(std::string_view trimmed);
// More than `max_length` characters (Unicode scalar values): "查询过长: {n} 字符" / "查询长度不能超过 {max}
// 字符";
// "<script>" or "javascript:" anywhere, in any ASCII letter case: "检测到潜在恶意内容" / "查询包含非法字符".
std::optional<QueryRefusal> check_query_content(std::string_view trimmed, std::uint64_t max_length);

}  // namespace veltrin::http
