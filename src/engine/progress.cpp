#include "engine/progress.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "util/json_text.h"

namespace veltrin {

namespace {
std::string compact(const nlohmann::json& doc) { return json_text::compact(doc); }
}  // namespace

ProgressEvent split_complete_event(std::size_t count, std::uint64_t duration_ms,
                                   const std::vector<std::string>& sub_queries) {
    nlohmann::json data = nlohmann::json::object();
    data["count"] = static_cast<std::uint64_t>(count);
    data["duration_ms"] = duration_ms;
    data["sub_queries"] = sub_queries;
    return ProgressEvent{"split_complete", compact(data)};
}

ProgressEvent progress_event(std::uint64_t completed, std::uint64_t elapsed_ms, std::uint64_t failed,
                             std::uint64_t total) {
    const std::uint32_t percentage = detail::progress_percentage(completed, total);
    // One per sub-query of a fan-out: written straight out, the keys in the order a JSON object of the
    // library keeps them (sorted), rather than built as a tree first.
    std::string data;
    data.reserve(128);
    data += "{\"completed\":";
    json_text::append_number(data, completed);
    data += ",\"elapsed_ms\":";
    json_text::append_number(data, elapsed_ms);
    data += ",\"failed\":";
    json_text::append_number(data, failed);
    data += ",\"percentage\":";
    json_text::append_number(data, percentage);
    data += ",\"status\":";
    json_text::append_string(
        data, fmt::format("{}% - 已完成 {}/{} (失败 {})", percentage, completed, total, failed));
    data += ",\"total\":";
    json_text::append_number(data, total);
    data += '}';
    return ProgressEvent{"progress", std::move(data)};
}

namespace detail {
std::uint32_t progress_percentage(std::uint64_t completed, std::uint64_t total) {
    if (total == 0) return 0;
    const double p = static_cast<double>(completed) / static_cast<double>(total) * 100.0;
    if (!(p > 0.0)) return 0;
    if (p >= 4294967295.0) return 4294967295U;
    return static_cast<std::uint32_t>(p);
}
}  // namespace detail

}  // namespace veltrin
