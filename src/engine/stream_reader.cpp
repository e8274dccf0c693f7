#include "engine/stream_reader.h"

#include <fmt/format.h>

#include "engine/chat_response.h"
#include "util/log.h"

namespace veltrin {

namespace {

constexpr std::uint64_t MIB = 1048576;
constexpr std::string_view DATA_PREFIX = "data: ";

}  // namespace

StreamReader::StreamReader(std::uint64_t max_buffer_size)
    : chunk_limit_(max_buffer_size), total_limit_(max_buffer_size), line_limit_(max_buffer_size / 10) {}

Result<void> StreamReader::feed(std::string_view bytes) {
    if (failure_) return tl::unexpected(*failure_);
    decoder_.feed(bytes, line_buffer_);
    if (static_cast<std::uint64_t>(line_buffer_.size()) > chunk_limit_) {
        failure_ =
            SearchError::protocol(fmt::format("单次响应缓冲区过大，超过 {} MB 限制", chunk_limit_ / MIB));
        line_buffer_.clear();
        return tl::unexpected(*failure_);
    }

    // Only the new text can hold a line feed: start looking where the last search ended.
    std::size_t start = 0;
    std::size_t feed_at = line_buffer_.find('\n', scan_from_);
    while (feed_at != std::string::npos) {
        auto taken = take_line(std::string_view(line_buffer_).substr(start, feed_at - start));
        if (!taken) {
            failure_ = taken.error();
            return taken;
        }
        start = feed_at + 1;
        feed_at = line_buffer_.find('\n', start);
    }
    line_buffer_.erase(0, start);
    scan_from_ = line_buffer_.size();

    if (line_buffer_.size() > line_limit_) {
        log::warn("行缓冲区过大（{}字节），可能缺少换行符，清空缓冲区", line_buffer_.size());
        line_buffer_.clear();
        scan_from_ = 0;
    }
    return {};
}

Result<void> StreamReader::take_line(std::string_view line) {
    if (!line.starts_with(DATA_PREFIX)) return {};
    const std::string_view payload = line.substr(DATA_PREFIX.size());
    if (utf8::trim(payload) == "[DONE]") return {};
    if (!decode_chat_response(payload, chunk_) || !chunk_.delta_content) return {};
    total_length_ += chunk_.delta_content->size();
    if (total_length_ > total_limit_) {
        return tl::unexpected(
            SearchError::protocol(fmt::format("响应内容过大，超过 {} MB 限制", total_limit_ / MIB)));
    }
    answer_ += *chunk_.delta_content;
    return {};
}

std::string StreamReader::finish() {
    // A last line without a line feed stays unused, and so do bytes of an unfinished character.
    line_buffer_.clear();
    return std::move(answer_);
}

}  // namespace veltrin
