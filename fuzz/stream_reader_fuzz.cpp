// Feeds arbitrary bytes to the streamed-answer reader in arbitrary pieces, as the network hands them over.
// Input: one byte for the buffer limit, one byte n, then n bytes of piece sizes used in turn (n = 0: the
// whole body in one piece), then the body. Beyond not crashing: the streaming UTF-8 decoder agrees with
// whole-input decoding, the answer is valid UTF-8, and where no limit was reached the answer does not depend
// on where the pieces were cut.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "engine/content_filter.h"
#include "engine/stream_reader.h"
#include "util/log.h"
#include "util/utf8.h"

namespace {

// The longest line of `text` counting the unfinished last one: the reader keeps at most this much of a line.
std::size_t longest_line(std::string_view text) {
    std::size_t longest = 0;
    for (std::size_t start = 0; start <= text.size();) {
        const std::size_t end = std::min(text.find('\n', start), text.size());
        longest = std::max(longest, end - start);
        start = end + 1;
    }
    return longest;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const bool quiet = [] {
        veltrin::log::configure(veltrin::log::Level::Off, false);
        return true;
    }();
    (void)quiet;
    if (size < 2) return 0;
    const std::uint64_t max_buffer_size = 16 + static_cast<std::uint64_t>(data[0]) * 64;
    const std::size_t schedule_length = std::min<std::size_t>(data[1] % 16, size - 2);
    std::vector<std::size_t> pieces;
    for (std::size_t i = 0; i < schedule_length; ++i) pieces.push_back(1 + data[2 + i]);
    const std::size_t header = 2 + schedule_length;
    const std::string_view body(reinterpret_cast<const char*>(data) + header, size - header);
    if (pieces.empty()) pieces.push_back(std::max<std::size_t>(body.size(), 1));

    veltrin::StreamReader reader(max_buffer_size);
    veltrin::utf8::StreamDecoder decoder;
    std::string decoded;
    bool failed = false;
    for (std::size_t pos = 0, turn = 0; pos < body.size(); pos += pieces[turn++ % pieces.size()]) {
        const std::string_view part = body.substr(pos, pieces[turn % pieces.size()]);
        decoded += decoder.feed(part);
        if (!failed && !reader.feed(part)) failed = true;
    }
    decoded += decoder.finish();
    const std::string whole = veltrin::utf8::lossy(body);
    if (decoded != whole) std::abort();
    if (!veltrin::utf8::is_valid(decoded)) std::abort();

    const std::string answer = reader.finish();
    if (!veltrin::utf8::is_valid(answer)) std::abort();
    if (answer.size() > max_buffer_size) std::abort();

    // Without a failure and without a line long enough to be dropped, the cuts must not matter: the same
    // body in one piece, read with no limit in reach, gives the same answer.
    if (!failed && longest_line(whole) <= max_buffer_size / 10) {
        veltrin::StreamReader at_once(std::numeric_limits<std::uint32_t>::max());
        if (!at_once.feed(body)) std::abort();
        if (at_once.finish() != answer) std::abort();
    }

    const std::string filtered = veltrin::filter_thinking_content(answer);
    if (filtered.size() > answer.size() + answer.size() / 2 + 2) std::abort();
    return 0;
}
