/*
 * Turns search counters into named events whose data is a JSON object written by compact(). The
 * object type keeps its keys sorted, so the order of the assignments does not affect the output.
 * The percentage comes from a helper that guards the division and the narrowing.
 */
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
    // Computed once, so the field and the status text agree: 1 of 3 gives 33 and "33%".
    const std::uint32_t percentage = detail::progress_percentage(completed, total);
    nlohmann::json data = nlohmann::json::object();
    data["completed"] = completed;
    data["elapsed_ms"] = elapsed_ms;
    data["failed"] = failed;
    data["percentage"] = percentage;
    data["status"] = fmt::format("{}% - 已完成 {}/{} (失败 {})", percentage, completed, total, failed);
    data["total"] = total;
    return ProgressEvent{"progress", compact(data)};
}

namespace detail {
std::uint32_t progress_percentage(std::uint64_t completed, std::uint64_t total) {
    if (total == 0) return 0;
    const double p = static_cast<double>(completed) / static_cast<double>(total) * 100.0;
    if (!(p > 0.0)) return 0;
    // Converting a double beyond the target's range is undefined, so the cap comes before the
    // cast. Nothing limits the value to 100: 3 of 2 gives 150.
    if (p >= 4294967295.0) return 4294967295U;
    return static_cast<std::uint32_t>(p);
}
}  // namespace detail

}  // namespace veltrin
