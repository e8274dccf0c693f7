#include "engine/stream_reader.h"

#include <fmt/format.h>

#include "util/log.h"
#include "util/strict_json.h"

namespace veltrin {

namespace {

constexpr std::uint64_t MIB = 1048576;
constexpr std::string_view DATA_PREFIX = "data: ";

using strict_json::Field;
using strict_json::Presence;
using strict_json::Schema;

// The chat-completions answer as far as a streamed chunk is concerned. Reading it with the same strict
// rules as a non-streamed answer keeps the two paths consistent: a chunk that would not decode as a
// response (no "choices", a "message" without "content", a duplicate key) is skipped whole.
const Schema& chat_response_schema() {
    static const std::shared_ptr<const Schema> schema = [] {
        auto message = Schema::structure("Message", {{"content", Schema::string(), Presence::Required}});
        auto delta = Schema::structure("Delta", {{"content", Schema::string(), Presence::Optional}});
        auto choice = Schema::structure(
            "Choice", {{"message", message, Presence::Optional}, {"delta", delta, Presence::Optional}});
        return Schema::structure("ChatResponse", {{"choices", Schema::sequence(choice), Presence::Required}});
    }();
    return *schema;
}

}  // namespace

namespace detail {

std::optional<std::string> delta_content(std::string_view payload) {
    auto decoded = strict_json::decode(payload, chat_response_schema());
    if (!decoded) return std::nullopt;
    auto& choices = (*decoded)["choices"];
    if (choices.empty()) return std::nullopt;
    auto& first = choices[0];
    const auto delta = first.find("delta");
    if (delta == first.end()) return std::nullopt;
    const auto content = delta->find("content");
    if (content == delta->end()) return std::nullopt;
    return content->get_ref<std::string&>();
}

}  // namespace detail

StreamReader::StreamReader(std::uint64_t max_buffer_size)
    : chunk_limit_(max_buffer_size), total_limit_(max_buffer_size), line_limit_(max_buffer_size / 10) {}

Result<void> StreamReader::feed(std::string_view bytes) {
    if (failure_) return tl::unexpected(*failure_);
    const std::string text = decoder_.feed(bytes);
    if (static_cast<std::uint64_t>(line_buffer_.size()) + text.size() > chunk_limit_) {
        failure_ =
            SearchError::protocol(fmt::format("单次响应缓冲区过大，超过 {} MB 限制", chunk_limit_ / MIB));
        return tl::unexpected(*failure_);
    }
    line_buffer_ += text;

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
    auto content = detail::delta_content(payload);
    if (!content) return {};
    total_length_ += content->size();
    if (total_length_ > total_limit_) {
        return tl::unexpected(
            SearchError::protocol(fmt::format("响应内容过大，超过 {} MB 限制", total_limit_ / MIB)));
    }
    answer_ += *content;
    return {};
}

std::string StreamReader::finish() {
    // A last line without a line feed stays unused, and so do bytes of an unfinished character.
    line_buffer_.clear();
    return std::move(answer_);
}

}  // namespace veltrin
