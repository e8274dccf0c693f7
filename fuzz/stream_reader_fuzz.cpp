// Feeds arbitrary bytes to the streamed-answer reader in arbitrary pieces, as the network hands them over.
// Input: one byte for the buffer limit, one byte n, then n bytes of piece sizes used in turn (n = 0: the
// whole body in one piece), then the body. Beyond not crashing: the streaming UTF-8 decoder agrees with
// whole-input decoding, the answer is valid UTF-8, where no limit was reached the answer does not depend
// on where the pieces were cut, and the sources named on the way are listed one per line, inert.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "engine/content_filter.h"
#include "engine/sources.h"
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

bool has_direction_or_line_control(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        std::size_t length = 0;
        const char32_t c = veltrin::utf8::decode_at(text, i, length);
        if (c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x2028 || c == 0x2029 || c == 0x061C ||
            c == 0x200E || c == 0x200F || (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069)) {
            return true;
        }
        i += length;
    }
    return false;
}

// Every source as the host will read it: an http(s) URL with nothing that breaks a Markdown link, a title
// of one line without direction controls, and one line each in the list.
void check_sources(const std::vector<veltrin::Source>& sources) {
    if (sources.size() > veltrin::MAX_SOURCES) std::abort();
    for (const auto& source : sources) {
        const std::string_view url = source.url;
        if (url.size() > veltrin::MAX_SOURCE_URL_BYTES) std::abort();
        std::string scheme(url.substr(0, 8));
        for (char& c : scheme) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
        if (!scheme.starts_with("http://") && !scheme.starts_with("https://")) std::abort();
        if (url.find_first_of(" ()[]<>\"`\\") != std::string_view::npos) std::abort();
        if (!veltrin::utf8::is_valid(url) || has_direction_or_line_control(url)) std::abort();
        if (!veltrin::utf8::is_valid(source.title) || has_direction_or_line_control(source.title))
            std::abort();
    }
    const std::string list = veltrin::format_sources(sources);
    // Line feeds separate the list's lines and nothing else: the heading, then one line per source.
    if (static_cast<std::size_t>(std::count(list.begin(), list.end(), '\n')) != sources.size()) std::abort();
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

    check_sources(reader.sources().items());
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
