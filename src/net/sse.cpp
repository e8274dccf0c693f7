#include "net/sse.h"

namespace veltrin::net {

namespace {
void append_lines(std::string& out, std::string_view prefix, std::string_view text) {
    for (;;) {
        const auto nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        out += prefix;
        out += line;
        out += '\n';
        if (nl == std::string_view::npos) break;
        text.remove_prefix(nl + 1);
    }
}
}  // namespace

std::string format_sse(const SseEvent& event) {
    std::string out;
    out.reserve(event.event.size() + event.data.size() + event.comment.size() + 24);
    if (!event.comment.empty()) append_lines(out, ": ", event.comment);
    if (!event.event.empty()) append_lines(out, "event: ", event.event);
    if (!event.data.empty() || (event.event.empty() && event.comment.empty())) {
        append_lines(out, "data: ", event.data);
    }
    out += '\n';
    return out;
}

namespace detail {
Response make_sse_response(std::shared_ptr<SseSource> source) {
    Response r;
    r.status = 200;
    r.headers.emplace_back("Content-Type", "text/event-stream");
    r.headers.emplace_back("Cache-Control", "no-cache");
    // A reverse proxy (nginx) would otherwise hold events back in its buffer until it filled, which turns
    // a progress stream or a session's answers into one late burst.
    r.headers.emplace_back("X-Accel-Buffering", "no");
    r.stream = std::move(source);
    return r;
}
}  // namespace detail

}  // namespace veltrin::net
