#pragma once

// Reading of a streamed chat-completions answer (server-sent events, one "data: " line per chunk of
// the answer) with fixed memory limits derived from max_buffer_size.
//
// Used incrementally by the HTTP client: feed() for every received body chunk, finish() at the end of
// the body. A transport failure while receiving is the caller's to report (SearchError::Http).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/search_error.h"
#include "engine/chat_response.h"
#include "engine/sources.h"
#include "util/utf8.h"

namespace veltrin {

class StreamReader {
public:
    // Limits: chunk and total = max_buffer_size, incomplete line = max_buffer_size / 10.
    explicit StreamReader(std::uint64_t max_buffer_size);

    // Takes one body chunk (any split, even inside a UTF-8 character). Fails with SearchError::Protocol
    // "单次响应缓冲区过大，超过 {n} MB 限制" or "响应内容过大，超过 {n} MB 限制"; after a failure every
    // further call returns the same error. May write the WARN line
    // "行缓冲区过大（{n}字节），可能缺少换行符，清空缓冲区".
    Result<void> feed(std::string_view bytes);

    // The answer: the collected delta contents in order. A last line without a line feed is dropped.
    std::string finish();

    // The sources named by the chunks read so far (citations, search results, url_citation annotations of
    // the deltas), in order of first appearance.
    const SourceList& sources() const { return sources_; }

private:
    Result<void> take_line(std::string_view line);

    std::uint64_t chunk_limit_;
    std::uint64_t total_limit_;
    std::uint64_t line_limit_;
    utf8::StreamDecoder decoder_;
    std::string decoded_;      // a chunk's decoding, when it differs from the chunk
    std::string line_buffer_;  // the start of a line that no chunk has ended yet
    ChatResponse chunk_;       // the last "data: " payload read (kept to reuse its memory)
    std::string answer_;       // the pieces, concatenated as they arrive
    SourceList sources_;
    std::uint64_t total_length_ = 0;
    std::optional<SearchError> failure_;
};

}  // namespace veltrin
