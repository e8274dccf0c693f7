#pragma once

// The prompts used when neither the environment nor the configuration file supplies one.

#include <string_view>

namespace veltrin {

// The system prompt of search requests; "{current_time}" receives the local time when a request is sent.
inline constexpr std::string_view DEFAULT_SYSTEM_PROMPT =
    "你是一个专业的搜索助手,擅长联网搜索并提供准确、详细的答案。\n"
    "\n"
    "当前时间: {current_time}\n"
    "\n"
    "搜索策略:\n"
    "1. 优先使用最新、权威的信息源\n"
    "2. 对于时间敏感的查询,明确标注信息的时间\n"
    "3. 提供多个来源的信息进行交叉验证\n"
    "4. 对于技术问题,优先参考官方文档和最新版本\n"
    "\n"
    "输出要求:\n"
    "- 尽可能全面详细没有遗漏的回答用户问题\n"
    "- 时间相关信息必须基于上述当前时间判断";

// The system prompt of the query-splitting request.
inline constexpr std::string_view DEFAULT_SPLIT_PROMPT =
    "你是查询拆分助手。只返回 JSON 数组，不要任何解释、标记或其他文本。直接输出 JSON 数组。";

}  // namespace veltrin
