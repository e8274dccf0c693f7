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
    std::string_view text = decoder_.decode(bytes, decoded_);
    if (static_cast<std::uint64_t>(line_buffer_.size() + text.size()) > chunk_limit_) {
        failure_ =
            SearchError::protocol(fmt::format("单次响应缓冲区过大，超过 {} MB 限制", chunk_limit_ / MIB));
        line_buffer_.clear();
        return tl::unexpected(*failure_);
    }

    // Lines that end in this chunk are read where they lie; only the start of an unfinished line is
    // copied, to be completed by the next chunks.
    for (std::size_t feed_at = text.find('\n'); feed_at != std::string_view::npos;
         feed_at = text.find('\n')) {
        std::string_view line = text.substr(0, feed_at);
        if (!line_buffer_.empty()) line = line_buffer_.append(line);
        auto taken = take_line(line);
        line_buffer_.clear();
        if (!taken) {
            failure_ = taken.error();
            return taken;
        }
        text.remove_prefix(feed_at + 1);
    }
    line_buffer_.append(text);

    if (line_buffer_.size() > line_limit_) {
        log::warn("行缓冲区过大（{}字节），可能缺少换行符，清空缓冲区", line_buffer_.size());
        line_buffer_.clear();
    }
    return {};
}

Result<void> StreamReader::take_line(std::string_view line) {
    if (!line.starts_with(DATA_PREFIX)) return {};
    const std::string_view payload = line.substr(DATA_PREFIX.size());
    if (utf8::trim(payload) == "[DONE]") return {};
    // Lines come out of the lossy UTF-8 decoder: their strings need no second check.
    if (!decode_chat_response(payload, chunk_, strict_json::Utf8::Trusted)) return {};
    // Providers send their sources in chunks of their own or beside a delta, often repeated in every chunk.
    if (may_carry_sources(payload)) sources_.add_from(payload);
    if (!chunk_.delta_content) return {};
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
